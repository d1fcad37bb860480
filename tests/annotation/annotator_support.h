#pragma once
// A page on a settings file of its own, answered dialogs and small discs.
#include "annotation/annotator_page.h"
#include "annotation/scene.h"
#include "tests/support/synthetic_sun.h"
#include "tests/widgets/qt_test_support.h"
#include "widgets/dialogs.h"
#include "widgets/helpers.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brennic::annotation::test {

struct Box {
    std::string kind;
    QString title;
    QString text;
};

// File dialogs answer the queued paths (empty: cancelled); boxes are recorded.
class PageDialogs : public widgets::Dialogs {
public:
    // Consumed from the front, one per file dialog. Tests assign a fresh list before a call, which
    // also drops leftovers.
    std::deque<QString> paths;
    std::vector<Box> boxes;
    // The folder or file each file dialog was asked to start at, cancelled ones included; an empty
    // list means no file dialog was opened.
    std::vector<QString> starts;
    int exec_result = QDialog::Rejected;
    std::function<void(QDialog&)> on_exec;
    QMessageBox::StandardButton answer = QMessageBox::No;

    QString next(const QString& dir)
    {
        // Recorded before the queue is looked at, so a cancelled dialog still leaves its start
        // path.
        starts.push_back(dir);
        if (paths.empty())
            return {};
        QString p = paths.front();
        paths.pop_front();
        return p;
    }
    QString getSaveFileName(QWidget*, const QString&, const QString& dir, const QString&, QString*) override
    {
        return next(dir);
    }
    QString getOpenFileName(QWidget*, const QString&, const QString& dir, const QString&) override
    {
        return next(dir);
    }
    void information(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"information", t, x}); }
    void warning(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"warning", t, x}); }
    void critical(QWidget*, const QString& t, const QString& x) override { boxes.push_back({"critical", t, x}); }
    QMessageBox::StandardButton question(QWidget*, const QString& t, const QString& x, QMessageBox::StandardButtons,
                                         QMessageBox::StandardButton) override
    {
        boxes.push_back({"question", t, x});
        return answer;
    }
    int exec(QDialog& d) override
    {
        // The hook runs first and can fill in the dialog's widgets. The dialog is not shown, and
        // the result is `exec_result` whatever the hook did.
        if (on_exec)
            on_exec(d);
        return exec_result;
    }
};

inline void wait_ms(int ms)
{
    QElapsedTimer t;
    t.start();
    // `processEvents` returns as soon as the queue is empty, so the loop spins until the time is
    // up and timers due in between still fire.
    while (t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Processes events until `pred` holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& pred, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the deadline, so it is evaluated at least once even with `ms`
    // at 0.
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A grey disc image and its QImage.
struct Base {
    cv::Mat img;
    QImage qimg;
};

inline Base disc_base(int w, int h, double cx, double cy, double R)
{
    Base b;
    // `plain_disc` takes the height first, the reverse of this function's own order.
    b.img = geometry::testing::make_sun(geometry::testing::plain_disc(h, w, cx, cy, R));
    b.qimg = widgets::to_qimage(b.img);
    return b;
}

inline Base blank_base(int w, int h)
{
    Base b;
    // One even grey has no limb, so a disc search finds nothing. `cv::Mat` takes rows first, hence
    // `h, w`.
    b.img = cv::Mat(h, w, CV_32F, cv::Scalar(0.1f));
    b.qimg = widgets::to_qimage(b.img);
    return b;
}

class PageTest : public widgets::test::QtTest {
protected:
    // Members are built in declaration order: the folder, the settings in it, the dialogs, then
    // the page that points at both. The status connection comes last, so messages sent while the
    // page is being built are not recorded.
    PageTest()
        : settings(std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat)),
          page(std::make_unique<AnnotatorPage>(settings.get(), &dialogs))
    {
        QObject::connect(page.get(), &AnnotatorPage::status, [this](const QString& s) { statuses.push_back(s); });
    }
    // `statuses` is declared after `page` and would be destroyed before it. Dropping the page here
    // keeps the list alive for a message sent during its destruction.
    ~PageTest() override { page.reset(); }

    void base(const Base& b) { page->set_base(b.qimg, b.img); }
    int entries() const { return static_cast<int>(page->_hist.size()); }

    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
    PageDialogs dialogs;
    std::unique_ptr<AnnotatorPage> page;
    std::vector<QString> statuses;
};

}  // namespace brennic::annotation::test
