#pragma once
// Set-up of the stacking, calibration, zone and limb tests: SER files of
// synthetic solar discs written by the test, dialogs that answer, and a
// source whose frame reads can be held back.
#include "fixture.h"

#include "sources/ser_file.h"
#include "tests/support/ser_writer.h"
#include "widgets/image_view.h"

#include <opencv2/imgproc.hpp>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSpinBox>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>

namespace brennic::testing {

// 8-bit grey frames of values in [0, 1] as a SER file.
inline void write_ser_frames(const std::string& path, const std::vector<cv::Mat>& frames)
{
    testsupport::SerHeader h;
    h.width = frames.at(0).cols;
    h.height = frames.at(0).rows;
    h.frame_count = static_cast<std::int32_t>(frames.size());
    std::vector<cv::Mat> u8(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k)
        frames[k].convertTo(u8[k], CV_8U, 255.0);
    testsupport::write_ser(path, h, u8);
}

// A bright textured disc of radius r centred at (cx, cy) on a dark sky.
inline cv::Mat disc_image(int w, int h, double cx, double cy, double r, unsigned seed = 7)
{
    cv::Mat tex(h + 64, w + 64, CV_32F);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int y = 0; y < tex.rows; ++y)
        for (int x = 0; x < tex.cols; ++x)
            tex.at<float>(y, x) = u(rng);
    cv::GaussianBlur(tex, tex, cv::Size(0, 0), 2.0);
    cv::Mat img(h, w, CV_32F);
    for (int y = 0; y < h; ++y) {
        float* row = img.ptr<float>(y);
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // The texture moves with the disc, so frames align on it.
            const int tx = std::clamp(static_cast<int>(std::lround(x - cx + w / 2.0 + 32)), 0, tex.cols - 1);
            const int ty = std::clamp(static_cast<int>(std::lround(y - cy + h / 2.0 + 32)), 0, tex.rows - 1);
            const double inside = std::clamp((r - d) / 1.5 + 0.5, 0.0, 1.0);
            row[x] = static_cast<float>(0.04 + inside * (0.6 + 0.8 * tex.at<float>(ty, tx)));
        }
    }
    return img;
}

// Twelve 128 x 128 frames of a disc of radius 40 moving by a pixel or two.
inline std::vector<cv::Mat> disc_frames(int n = 12, int size = 128, double r = 40.0)
{
    std::vector<cv::Mat> out;
    for (int k = 0; k < n; ++k)
        out.push_back(disc_image(size, size, size / 2.0 + (k % 3) - 1, size / 2.0 + (k % 2), r));
    return out;
}

// Answers: a folder and a file for the file dialogs, and the text of the
// button to press in a prepared box (none: the box is closed).
struct Answers {
    QString folder;
    QString open_file;
    QString button;
    QImage shown;  // the picture of the last dialog run that holds an image view
};

class ScriptedDialogs : public RecordingDialogs {
public:
    ScriptedDialogs(std::shared_ptr<std::vector<DialogCall>> log, std::shared_ptr<Answers> answers)
        : RecordingDialogs(log), log_(std::move(log)), answers_(std::move(answers))
    {
    }
    QAbstractButton* ask(QMessageBox& box) override
    {
        log_->push_back({"ask", box.windowTitle(), box.text()});
        for (QAbstractButton* b : box.buttons())
            if (!answers_->button.isEmpty() && b->text() == answers_->button)
                return b;
        return nullptr;
    }
    QString getExistingDirectory(QWidget*, const QString& caption, const QString&) override
    {
        log_->push_back({"folder", caption, {}});
        return answers_->folder;
    }
    QString getOpenFileName(QWidget*, const QString& caption, const QString&, const QString&) override
    {
        log_->push_back({"open", caption, {}});
        return answers_->open_file;
    }
    int exec(QDialog& dialog) override
    {
        if (auto* v = dialog.findChild<widgets::ImageView*>())
            answers_->shown = v->main.copy();
        return RecordingDialogs::exec(dialog);
    }

private:
    std::shared_ptr<std::vector<DialogCall>> log_;
    std::shared_ptr<Answers> answers_;
};

// A SER source whose frame reads wait while the gate is closed.
class GatedSource : public sources::FrameSource {
public:
    explicit GatedSource(const std::string& p) : inner_(p)
    {
        path = inner_.path;
        width = inner_.width;
        height = inner_.height;
        n_frames = inner_.n_frames;
    }
    cv::Mat get_frame(int i) const override
    {
        wait();
        return inner_.get_frame(i);
    }
    cv::Mat get_raw_frame(int i) const override
    {
        wait();
        return inner_.get_raw_frame(i);
    }
    std::string info() const override { return inner_.info(); }
    void close() { open_ = false; }
    void open()
    {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    std::atomic<int> waiting{0};

private:
    void wait() const
    {
        std::unique_lock lock(m_);
        if (open_)
            return;
        ++const_cast<GatedSource*>(this)->waiting;
        cv_.wait(lock, [this] { return open_.load(); });
    }
    sources::SerFile inner_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::atomic<bool> open_{true};
};

struct StackFixture : WindowFixture {
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    QTemporaryDir tmp;

    mainwindow::MainWindow& make_answering()
    {
        w = std::make_unique<mainwindow::MainWindow>(std::make_unique<ScriptedDialogs>(log, answers));
        return *w;
    }
    std::string file(const QString& name) const { return QDir(tmp.path()).filePath(name).toStdString(); }

    // A window with an open SER of disc frames, graded best first by index.
    mainwindow::MainWindow& window_with_ser(const std::string& path, int selected = 8)
    {
        mainwindow::MainWindow& win = make_answering();
        win.work.ser = std::make_shared<sources::SerFile>(path);
        open_graded(win, win.work.ser, selected);
        return win;
    }
    static void open_graded(mainwindow::MainWindow& win, std::shared_ptr<sources::FrameSource> src, int selected)
    {
        win.work.ser = std::move(src);
        std::vector<double> q;
        for (int i = 0; i < win.work.ser->n_frames; ++i)
            q.push_back(1.0 - 0.01 * i);
        win.work.quality = q;
        win.quality.sel_cnt->setRange(1, win.work.ser->n_frames);
        win.quality.sel_cnt->setValue(selected);
        win._update_steps();
    }
    void TearDown() override
    {
        if (w) {
            w->cancel.set();
            pump_until([&] { return !w->frame._ui_busy; }, std::chrono::milliseconds(5000));
        }
    }
};

}  // namespace brennic::testing
