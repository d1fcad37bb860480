// Status text, progress, failure reports, the busy check and the long job.
#include "mainwindow/main_window.h"

#include "core/errors.h"
#include "widgets/bridge.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace brennic::mainwindow {

void MainWindow::_connect_bridge()
{
    using widgets::Bridge;
    Bridge* b = bridge.get();
    connect(b, &Bridge::progress, this,
            [this](double f, const QString& text) { _guard([&] { _on_progress(f, text); }); });
    connect(b, &Bridge::quality_done, this,
            [this](const widgets::ScoresPayload& res) { _guard([&] { _on_quality_done(res); }); });
    connect(b, &Bridge::stack_done, this, [this](const cv::Mat& st) { _guard([&] { _on_stack_done(st); }); });
    connect(b, &Bridge::proc_done, this,
            [this](int token, const cv::Mat& img) { _guard([&] { _on_proc_done(token, img); }); });
    connect(b, &Bridge::cancelled, this, _slot([this] { _on_cancelled(); }));
    connect(b, &Bridge::error, this, [this](const QString& msg) { _guard([&] { _on_error(msg); }); });
    connect(b, &Bridge::sftp_done, this, [this](const QString& url, const QString& name) {
        _guard([&] { _on_sftp_done(url, name); });
    });
    connect(b, &Bridge::sftp_error, this, [this](const QString& msg) { _guard([&] { _on_sftp_error(msg); }); });
    connect(b, &Bridge::sftp_log, this,
            [this](bool ok, const QString& msg) { _guard([&] { _on_sftp_log(ok, msg); }); });
    connect(b, &Bridge::proc_shown, this, [this](int token, const cv::Mat& img, const QImage& shown) {
        _guard([&] { _on_proc_done(token, img, shown); });
    });
}

void MainWindow::_status(const QString& text, bool idle)
{
    frame.status_lbl->setText(text);
    // A running long job keeps its bar and its Stop button until it ends.
    if (idle && !frame._ui_busy) {
        frame.pbar->setValue(0);
        frame.btn_stop->setEnabled(false);
    }
}

void MainWindow::_on_progress(double f, const QString& text)
{
    const double v = std::trunc(f * 1000.0);
    frame.pbar->setValue(std::isfinite(v) ? static_cast<int>(std::clamp(v, 0.0, 1000.0)) : 0);
    frame.status_lbl->setText(text);
}

void MainWindow::_on_error(const QString& msg)
{
    const std::string report = msg.toStdString();
    std::cerr << report << std::endl;
    // Each kind of work ends only itself: a failed preview leaves a running
    // long job its state, bar and Stop button; a failed long job leaves a
    // running preview marked as running, so no second one starts beside it.
    switch (report_kind(report)) {
    case WorkKind::Preview:
        proc._job_running = false;
        _hide_proc_busy();
        break;
    case WorkKind::Transfer:
        _sftp_busy = false;
        break;
    case WorkKind::LongJob:
        // Released before the idle status, so that the bar returns to 0.
        _set_busy_ui(false);
        break;
    case WorkKind::Action:
    case WorkKind::Batch:
    case WorkKind::Timelapse:
        break;
    }
    _status(QStringLiteral("Error"), true);
    dialogs->critical(this, QStringLiteral("Error"), QString::fromStdString(report_last_line(report)));
}

void MainWindow::_on_cancelled()
{
    const BusyRelease release{*this};
    _set_busy_ui(false);
    _status(QStringLiteral("Proceso cancelado."), true);
}

bool MainWindow::_busy()
{
    // The job counts as running until its ending has been handled (_ui_busy
    // is cleared by the handler), not only while its thread is alive: a
    // thread that has emitted its result is done, but the result is not.
    if (worker.alive() || frame._ui_busy) {
        dialogs->information(this, QStringLiteral("Ocupado"),
                             QStringLiteral("Hay un proceso en marcha. Espera o pulsa «Parar»."));
        return true;
    }
    return false;
}

ThreadHandle MainWindow::_spawn(WorkKind kind, std::function<void()> fn)
{
    std::shared_ptr<widgets::Bridge> br = bridge;
    return threads.spawn([kind, br, fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            const std::string report = failure_report(kind, std::current_exception());
            emit br->error(QString::fromStdString(report));
        }
    });
}

ProgressFn MainWindow::_job_progress() const
{
    std::shared_ptr<widgets::Bridge> br = bridge;
    return [br](double f, const std::string& text) { emit br->progress(f, QString::fromStdString(text)); };
}

void MainWindow::_start(std::function<void()> fn)
{
    cancel.clear();
    frame.pbar->setValue(0);
    _set_busy_ui(true);
    worker = _spawn(WorkKind::LongJob, std::move(fn));
}

MainWindow::BusyRelease::~BusyRelease()
{
    if (!w.frame._ui_busy)
        return;
    try {
        w._set_busy_ui(false);
    } catch (...) {
        // The flag is down before anything else can fail.
    }
}

void MainWindow::_set_busy_ui(bool busy)
{
    frame._ui_busy = busy;
    const bool graded = work.quality.has_value();
    frame.btn_stop->setEnabled(busy);
    if (quality.btn_quality)
        quality.btn_quality->setEnabled(!busy);
    if (quality.btn_stack)
        quality.btn_stack->setEnabled(!busy && graded);
    if (quality.stack_box)
        quality.stack_box->setEnabled(graded);
    quality._cal_sync_ui();
}

void MainWindow::_show_failure(const std::exception_ptr& e) noexcept
{
    try {
        QString text;
        try {
            std::rethrow_exception(e);
        } catch (const UserError& ue) {
            text = QString::fromStdString(ue.what());
        } catch (...) {
            const std::string report = failure_report(WorkKind::Action, e);
            std::cerr << report << std::endl;
            text = QString::fromStdString(report_last_line(report));
        }
        dialogs->critical(this, QStringLiteral("Error"), text);
    } catch (...) {
        // Showing the box failed too; the process must go on.
        std::cerr << "Traceback: no se ha podido mostrar el error" << std::endl;
    }
}

void MainWindow::_show_proc_busy()
{
    if (!proc._job_running || _heavy_depth > 0)
        return;
    frame.busy_lbl->setText(QStringLiteral("⏳ Procesando…"));
    frame.busy_lbl->show();
    if (!frame._ui_busy)
        frame.pbar->setRange(0, 0);
}

void MainWindow::_hide_proc_busy()
{
    frame._busy_timer->stop();
    if (_heavy_depth > 0)
        return;
    frame.busy_lbl->hide();
    if (frame.pbar->maximum() == 0) {
        frame.pbar->setRange(0, 1000);
        frame.pbar->setValue(0);
    }
}

}  // namespace brennic::mainwindow
