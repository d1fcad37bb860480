/*
 * Gives a test control over the timing and results of image processing. process_image() logs the
 * call, waits at the gate and only then settles its result, so a test can call hold(), watch
 * count() or running() rise, change the outcome and let the call go. One mutex guards the state
 * shared between the test and the jobs. PipelineFixture passes the pipeline to the window and
 * keeps its own pointer to steer it.
 */
#pragma once
// A processing pipeline that the test drives: it records every call (when,
// on which parameters), can hold calls at a gate, return an image of a
// chosen size, or throw. Shared with the window's jobs, so it may outlive
// the window.
#include "fixture.h"

#include "geometry/crop.h"
#include "mainwindow/processing/pipeline_seam.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace brennic::testing {

class FakePipeline : public mainwindow::Pipeline {
public:
    using Clock = std::chrono::steady_clock;
    struct Call {
        Clock::time_point at;
        processing::ProcParams params;
        cv::Size stack_size;
    };

    cv::Mat process_image(const cv::Mat& stack, const processing::ProcParams& p, const cv::Mat&) override
    {
        std::unique_lock<std::mutex> lk(m_);
        calls_.push_back({Clock::now(), p, stack.size()});
        ++running_;
        cv_.notify_all();
        // Waiting gives up the mutex, so the test can still change the state while a call is held.
        // After hold() and one release_one(), passes_ is 1: the first call takes it down to 0 and
        // the next one stays here.
        cv_.wait(lk, [&] { return !held_ || passes_ > 0; });
        if (held_)
            --passes_;
        --running_;
        if (fail_) {
            // The failure is used up by one call; running_ has already been lowered, so the throw
            // leaves the count right.
            fail_ = false;
            throw std::runtime_error("fallo de prueba");
        }
        const geometry::ImageShape s =
            out_size_ ? geometry::ImageShape{out_size_->height, out_size_->width}
                      : geometry::output_shape(geometry::shape_of(stack), p.orient, p.crop, p.disc);
        return cv::Mat(s.h, s.w, CV_32F, cv::Scalar(value_));
    }

    void hold()
    {
        std::lock_guard<std::mutex> lk(m_);
        held_ = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Lets one held call (the current or the next) through.
    void release_one()
    {
        {
            std::lock_guard<std::mutex> lk(m_);
            // A pass is spent only while the gate is held, so one given with the gate open is kept
            // and lets a call through after a later hold().
            ++passes_;
        }
        cv_.notify_all();
    }
    void fail_next()
    {
        std::lock_guard<std::mutex> lk(m_);
        fail_ = true;
    }
    void return_size(std::optional<cv::Size> s)
    {
        std::lock_guard<std::mutex> lk(m_);
        out_size_ = s;
    }
    void set_value(float v)
    {
        std::lock_guard<std::mutex> lk(m_);
        value_ = v;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lk(m_);
        return calls_.size();
    }
    int running()
    {
        // Calls waiting at the gate are included.
        std::lock_guard<std::mutex> lk(m_);
        return running_;
    }
    Call call(std::size_t i)
    {
        std::lock_guard<std::mutex> lk(m_);
        // Returns a copy, since a new call may reallocate the list once the lock is gone; an index
        // out of range throws.
        return calls_.at(i);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
    bool held_ = false;
    bool fail_ = false;
    int running_ = 0;
    int passes_ = 0;
    float value_ = 0.5f;
    std::optional<cv::Size> out_size_;
};

// A window over the fake pipeline.
struct PipelineFixture : WindowFixture {
    std::shared_ptr<FakePipeline> pipe = std::make_shared<FakePipeline>();

    mainwindow::MainWindow& make_faked()
    {
        w = std::make_unique<mainwindow::MainWindow>(std::make_unique<RecordingDialogs>(log), pipe);
        return *w;
    }
    // Installs a stack and lets its first preview finish.
    void install(const cv::Mat& st)
    {
        // The count is read before the stack is set, so even a job that starts at once is noticed.
        // Both conditions are needed: a higher count shows only that the call began, and an idle
        // flag alone could be seen before it starts.
        const std::size_t before = pipe->count();
        w->_set_stack(st);
        ASSERT_TRUE(pump_until([&] { return pipe->count() > before && !w->proc._job_running; }));
    }
    void pump_for(std::chrono::milliseconds d)
    {
        // Runs for the whole time given, with no early exit, so a test can also show that
        // something does not happen.
        const auto end = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    // The result is negative if b is earlier than a.
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace brennic::testing
