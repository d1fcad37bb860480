#pragma once
// The one object through which background jobs report to the interface.
//
// Threading contract: a Bridge is created on the GUI thread and lives there.
// Workers only emit its signals; receivers connect with a GUI-thread context
// object, so emissions from a worker are queued and delivered on the GUI
// thread in the order they were made. The bridge holds no state.
//
// Payload ownership: every payload is a fresh value made by the emitter. A
// cv::Mat travels as a header sharing its pixels, so the emitter must never
// write into a Mat after handing it to a signal (it keeps no reference at
// all); the receiver takes the pixels over.
#include <opencv2/core.hpp>

#include <QImage>
#include <QObject>
#include <QString>

#include <vector>

namespace brennic::widgets {

// Result of a quality run as it crosses to the interface thread: q the
// sharpness scores and hf the noise ratios, one value per frame in frame
// order. Kept as plain vectors so this kit does not depend on the stacking
// library; the window converts from and to its own score type.
struct ScoresPayload {
    std::vector<double> q;
    std::vector<double> hf;
    bool operator==(const ScoresPayload&) const = default;
};

class Bridge : public QObject {
    Q_OBJECT
public:
    // Registers the payload types for queued delivery.
    explicit Bridge(QObject* parent = nullptr);

signals:
    void progress(double fraction, const QString& text);
    void quality_done(const brennic::widgets::ScoresPayload& scores);
    void stack_done(const cv::Mat& stack);
    void proc_done(int version, const cv::Mat& image);
    void cancelled();
    void error(const QString& report);
    void sftp_done(const QString& link, const QString& name);
    void sftp_error(const QString& message);
    void sftp_log(bool ok, const QString& message);
    // A preview result with its display copy, made on the job's thread so
    // that the interface thread only installs it.
    void proc_shown(int version, const cv::Mat& image, const QImage& display);
};

}  // namespace brennic::widgets
