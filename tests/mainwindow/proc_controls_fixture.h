#pragma once
// Set-up of the processing-control tests: a window over the fake pipeline,
// dialogs whose answers a test chooses, and small helpers to find controls.
#include "pipeline_fixture.h"

#include <QComboBox>
#include <QPushButton>

#include <deque>

namespace brennic::testing {

struct ProcAnswers {
    std::deque<QString> open_files;  // next answers of the open-file dialog; none = cancel
    std::deque<QString> texts;       // next answers of the text prompt; none = cancel
    std::deque<QMessageBox::StandardButton> questions;  // none = No
    QColor colour;                                      // invalid = cancel
    std::vector<QString> open_dirs;                     // the folder each open-file dialog started in
};

class AnsweringDialogs : public RecordingDialogs {
public:
    AnsweringDialogs(std::shared_ptr<std::vector<DialogCall>> log, std::shared_ptr<ProcAnswers> a)
        : RecordingDialogs(log), log_(std::move(log)), a_(std::move(a))
    {
    }
    QString getOpenFileName(QWidget* p, const QString& caption, const QString& dir, const QString& f) override
    {
        RecordingDialogs::getOpenFileName(p, caption, dir, f);
        a_->open_dirs.push_back(dir);
        return pop(a_->open_files);
    }
    QString getText(QWidget*, const QString& title, const QString& label, const QString&, bool* ok) override
    {
        log_->push_back({"text", title, label});
        const bool answered = !a_->texts.empty();
        const QString t = pop(a_->texts);
        if (ok)
            *ok = answered;
        return t;
    }
    QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons, QMessageBox::StandardButton) override
    {
        log_->push_back({"question", title, text});
        if (a_->questions.empty())
            return QMessageBox::No;
        const auto b = a_->questions.front();
        a_->questions.pop_front();
        return b;
    }
    QColor getColor(QWidget*, const QColor&, const QString& title) override
    {
        log_->push_back({"color", title, {}});
        return a_->colour;
    }
    void critical(QWidget* p, const QString& title, const QString& text) override
    {
        // Whether the wait cursor was already gone when the box opened.
        cursor_at_box = QApplication::overrideCursor() != nullptr;
        RecordingDialogs::critical(p, title, text);
    }
    bool cursor_at_box = false;

private:
    static QString pop(std::deque<QString>& q)
    {
        if (q.empty())
            return {};
        QString s = q.front();
        q.pop_front();
        return s;
    }
    std::shared_ptr<std::vector<DialogCall>> log_;
    std::shared_ptr<ProcAnswers> a_;
};

struct ProcControlsTest : PipelineFixture {
    std::shared_ptr<ProcAnswers> answers = std::make_shared<ProcAnswers>();
    AnsweringDialogs* dlg = nullptr;

    mainwindow::MainWindow& make_window()
    {
        auto d = std::make_unique<AnsweringDialogs>(log, answers);
        dlg = d.get();
        w = std::make_unique<mainwindow::MainWindow>(std::move(d), pipe);
        return *w;
    }
    QPushButton* button(const QString& text)
    {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    int palette_index(const char* name) const { return w->proc.palette_cb->findText(QString::fromUtf8(name)); }
};

}  // namespace brennic::testing
