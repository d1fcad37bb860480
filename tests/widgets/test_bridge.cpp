/*
 * Checks how Bridge signals travel between threads. Signals emitted on a worker must wait in the
 * receiver's event queue and arrive there in order with their payloads intact, while those emitted
 * on the GUI thread must run their slot immediately. The worker tests share one pattern: connect,
 * emit from a std::thread, join it, then pump events until the last delivery shows.
 */
#include "widgets/bridge.h"

#include "qt_test_support.h"

#include <gtest/gtest.h>

#include <QThread>

#include <thread>

namespace brennic::widgets {
namespace {

using test::ensure_app;
using test::wait_until;

// The receiver belongs to the thread that builds the fixture, and that decides where the connected
// lambdas run. It is declared after the bridge and so destroyed before it, which drops the
// connections first.
class BridgeTest : public test::QtTest {
protected:
    void SetUp() override { ensure_app(); }
    Bridge bridge;
    QObject receiver;  // the GUI-thread context every connection uses
};

TEST_F(BridgeTest, ProgressFromWorker_ArrivesQueuedInOrderOnGuiThread)
{
    std::vector<std::pair<double, QString>> got;
    bool on_gui_thread = true;
    QObject::connect(&bridge, &Bridge::progress, &receiver, [&](double f, const QString& t) {
        // Accumulated with and, so a single delivery on the wrong thread stays visible to the
        // final check.
        on_gui_thread = on_gui_thread && QThread::currentThread() == receiver.thread();
        got.emplace_back(f, t);
    });
    constexpr int N = 500;
    std::thread worker([this] {
        for (int i = 0; i < N; ++i)
            emit bridge.progress(i / double(N), QStringLiteral("Analizando calidad %1/%2").arg(i).arg(N));
    });
    worker.join();
    // After the join every emission has happened, yet this thread has processed no events, so a
    // non-empty list would mean that a slot ran directly on the worker.
    EXPECT_TRUE(got.empty());  // nothing runs on the worker thread
    ASSERT_TRUE(wait_until([&] { return got.size() == N; }));
    EXPECT_TRUE(on_gui_thread);
    for (int i = 0; i < N; ++i) {
        // Exact comparison is right here: both sides evaluate the same division, and passing a
        // double through the queue does not round it.
        EXPECT_EQ(got[i].first, i / double(N));
        EXPECT_EQ(got[i].second, QStringLiteral("Analizando calidad %1/%2").arg(i).arg(N));
    }
}

TEST_F(BridgeTest, ResultPayloads_CrossThreadsWhole)
{
    // Optionals tell a signal that never arrived from one that delivered an empty or zero value.
    std::optional<ScoresPayload> scores;
    cv::Mat stack;
    std::optional<std::pair<int, cv::Mat>> proc;
    int cancelled = 0;
    QString err, link, name, sftp_err, log_msg;
    bool log_ok = false;
    QObject::connect(&bridge, &Bridge::quality_done, &receiver,
                     [&](const ScoresPayload& s) { scores = s; });
    QObject::connect(&bridge, &Bridge::stack_done, &receiver, [&](const cv::Mat& m) { stack = m; });
    QObject::connect(&bridge, &Bridge::proc_done, &receiver,
                     [&](int v, const cv::Mat& m) { proc = std::pair(v, m); });
    QObject::connect(&bridge, &Bridge::cancelled, &receiver, [&] { ++cancelled; });
    QObject::connect(&bridge, &Bridge::error, &receiver, [&](const QString& e) { err = e; });
    QObject::connect(&bridge, &Bridge::sftp_done, &receiver, [&](const QString& l, const QString& n) {
        link = l;
        name = n;
    });
    QObject::connect(&bridge, &Bridge::sftp_error, &receiver, [&](const QString& e) { sftp_err = e; });
    QObject::connect(&bridge, &Bridge::sftp_log, &receiver, [&](bool ok, const QString& m) {
        log_ok = ok;
        log_msg = m;
    });

    std::thread worker([this] {
        emit bridge.quality_done(ScoresPayload{{1.0, 0.5, 0.25}, {0.1, 0.2, 0.3}});
        // The temporary matrix is gone once the emit statement ends, so the queued copy of the
        // argument must keep the pixel data alive until delivery.
        emit bridge.stack_done(cv::Mat(3, 4, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)));
        emit bridge.proc_done(7, cv::Mat(2, 2, CV_32F, cv::Scalar(0.5)));
        emit bridge.cancelled();
        emit bridge.error(QStringLiteral("en el apilado\nRuntimeError: fallo"));
        emit bridge.sftp_done(QStringLiteral("https://x/y.jpg"), QStringLiteral("y.jpg"));
        emit bridge.sftp_error(QStringLiteral("sin conexión"));
        emit bridge.sftp_log(true, QStringLiteral("Registro descargado: /tmp/a.csv"));
    });
    worker.join();
    // sftp_log is emitted last and events queued for one receiver keep their order, so a non-empty
    // log_msg means the seven earlier signals have been delivered too.
    ASSERT_TRUE(wait_until([&] { return !log_msg.isEmpty(); }));

    ASSERT_TRUE(scores);
    EXPECT_EQ(scores->q, (std::vector<double>{1.0, 0.5, 0.25}));
    EXPECT_EQ(scores->hf, (std::vector<double>{0.1, 0.2, 0.3}));
    // cv::Size is width by height, so 3 rows of 4 columns compare as (4, 3), and (2, 3) below is
    // the last pixel.
    ASSERT_EQ(stack.size(), cv::Size(4, 3));
    EXPECT_EQ(stack.type(), CV_32FC3);
    EXPECT_EQ(stack.at<cv::Vec3f>(2, 3), cv::Vec3f(0.25f, 0.5f, 0.75f));
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->first, 7);
    EXPECT_EQ(proc->second.at<float>(1, 1), 0.5f);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(err.endsWith(QStringLiteral("RuntimeError: fallo")));
    EXPECT_EQ(link, QStringLiteral("https://x/y.jpg"));
    EXPECT_EQ(name, QStringLiteral("y.jpg"));
    EXPECT_EQ(sftp_err, QStringLiteral("sin conexión"));
    EXPECT_TRUE(log_ok);
}

TEST_F(BridgeTest, EmitOnGuiThread_ReachesSlotAtOnce)
{
    QString err;
    QObject::connect(&bridge, &Bridge::error, &receiver, [&](const QString& e) { err = e; });
    // Emitter and receiver share a thread here, so the automatic connection calls the slot
    // directly and no event pumping is needed before the check.
    emit bridge.error(QStringLiteral("x"));
    EXPECT_EQ(err, QStringLiteral("x"));
}

}  // namespace
}  // namespace brennic::widgets
