#include "processing/strips.h"

#include <opencv2/imgproc.hpp>

namespace brennic::processing {

namespace {

thread_local Strips* CURRENT = nullptr;

struct Busy {
    bool& flag;
    explicit Busy(bool& f) : flag(f) { flag = true; }
    ~Busy() { flag = false; }
};

// The runner to split with, or null for a whole-image call.
Strips* runner_for(const cv::Mat& src)
{
    Strips* s = CURRENT;
    return s && !s->busy() && s->threads() > 1 && src.rows >= 2 * Strips::kRows ? s : nullptr;
}

}  // namespace

void Strips::rows(int rows, const std::function<void(int, int)>& fn, int height)
{
    const Busy busy(busy_);
    const int n = (rows + height - 1) / height;
    pf_.run(n, [&](int i, int) { fn(i * height, std::min(rows, (i + 1) * height)); });
}

cv::Mat Strips::filter(const cv::Mat& src, int halo, int out_type, const std::function<cv::Mat(const cv::Mat&)>& fn)
{
    cv::Mat out(src.size(), out_type);
    rows(src.rows, [&](int y0, int y1) {
        const int a = std::max(0, y0 - halo), b = std::min(src.rows, y1 + halo);
        const cv::Mat part = fn(src.rowRange(a, b));
        part.rowRange(y0 - a, y1 - a).copyTo(out.rowRange(y0, y1));
    });
    return out;
}

cv::Mat Strips::scratch(cv::Size size, int type)
{
    const std::size_t need = static_cast<std::size_t>(size.area()) * CV_ELEM_SIZE(type);
    if (scratch_.empty() || scratch_.total() < need)
        scratch_.create(1, static_cast<int>(need), CV_8U);
    return cv::Mat(size, type, scratch_.data);
}

Strips* current_strips() { return CURRENT; }

StripScope::StripScope(Strips& s) : prev_(CURRENT) { CURRENT = &s; }
StripScope::~StripScope() { CURRENT = prev_; }

void split_rows(int rows, const std::function<void(int, int)>& fn)
{
    Strips* s = CURRENT;
    if (s && !s->busy() && s->threads() > 1)
        s->rows(rows, fn);
    else
        fn(0, rows);
}

void run_both(const std::function<void()>& a, const std::function<void()>& b)
{
    Strips* s = CURRENT;
    if (s && !s->busy() && s->threads() > 1) {
        s->rows(2, [&](int i, int) { i == 0 ? a() : b(); }, 1);
    } else {
        a();
        b();
    }
}

void gaussian_blur(const cv::Mat& src, cv::Mat& dst, double sigma, int border)
{
    Strips* st = runner_for(src);
    if (!st) {
        cv::GaussianBlur(src, dst, cv::Size(0, 0), sigma, sigma, border);
        return;
    }
    // OpenCV's own kernel for float images.
    const int ksize = cvRound(sigma * 4 * 2 + 1) | 1;
    const cv::Mat k = cv::getGaussianKernel(ksize, sigma, CV_32F);
    cv::Mat out(src.size(), src.type());
    if (ksize <= 2 * Strips::kRows + 1) {
        st->rows(src.rows, [&](int y0, int y1) {
            cv::Mat o = out.rowRange(y0, y1);
            cv::GaussianBlur(src.rowRange(y0, y1), o, cv::Size(0, 0), sigma, sigma, border);
        });
    } else {
        // Long kernels: the row pass and the column pass one after the
        // other, so no strip repeats the row pass of its neighbours' rows.
        const cv::Mat one = (cv::Mat_<float>(1, 1) << 1.0f);
        cv::Mat h = st->scratch(src.size(), src.type());
        st->rows(src.rows, [&](int y0, int y1) {
            cv::Mat o = h.rowRange(y0, y1);
            cv::sepFilter2D(src.rowRange(y0, y1), o, -1, k, one, cv::Point(-1, -1), 0.0, border);
        });
        st->rows(src.rows, [&](int y0, int y1) {
            cv::Mat o = out.rowRange(y0, y1);
            cv::sepFilter2D(h.rowRange(y0, y1), o, -1, one, k, cv::Point(-1, -1), 0.0, border);
        });
    }
    dst = out;
}

void box_filter(const cv::Mat& src, cv::Mat& dst, int r, int border)
{
    const cv::Size ks(2 * r + 1, 2 * r + 1);
    Strips* st = runner_for(src);
    if (!st) {
        cv::boxFilter(src, dst, -1, ks, cv::Point(-1, -1), true, border);
        return;
    }
    // dst's own pixels are reused when they fit and are not src's.
    const bool reuse = dst.size() == src.size() && dst.type() == src.type() && dst.isContinuous() &&
                       dst.data != src.data;
    cv::Mat out = reuse ? dst : cv::Mat(src.size(), src.type());
    st->rows(src.rows, [&](int y0, int y1) {
        cv::Mat o = out.rowRange(y0, y1);
        cv::boxFilter(src.rowRange(y0, y1), o, -1, ks, cv::Point(-1, -1), true, border);
    });
    dst = out;
}

}  // namespace brennic::processing
