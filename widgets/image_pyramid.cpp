#include "widgets/image_pyramid.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brennic::widgets {

namespace {

int cv_type(QImage::Format f)
{
    switch (f) {
    case QImage::Format_Grayscale8:
        return CV_8UC1;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return CV_8UC3;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return CV_8UC4;
    default:
        return -1;
    }
}

QImage halve(const QImage& src)
{
    const int w = std::max(1, (src.width() + 1) / 2);
    const int h = std::max(1, (src.height() + 1) / 2);
    QImage dst(w, h, src.format());
    const int type = cv_type(src.format());
    // The Mats wrap the QImage buffers; the const_cast is for the wrapper
    // only, cv::resize never writes its source.
    cv::Mat s(src.height(), src.width(), type, const_cast<uchar*>(src.constBits()),
              static_cast<size_t>(src.bytesPerLine()));
    cv::Mat d(h, w, type, dst.bits(), static_cast<size_t>(dst.bytesPerLine()));
    cv::resize(s, d, d.size(), 0, 0, cv::INTER_AREA);
    return dst;
}

}  // namespace

void ImagePyramid::reset(const QImage& img)
{
    levels_.clear();
    key_ = img.cacheKey();
}

void ImagePyramid::forget_unless(const QImage& img)
{
    if (img.isNull() || key_ != img.cacheKey())
        reset(img);
}

const QImage& ImagePyramid::level(const QImage& img, int l)
{
    if (l <= 0)
        return img;
    if (levels_.empty() || key_ != img.cacheKey()) {
        reset(img);
        // Non-premultiplied alpha would average colour and alpha apart.
        levels_.push_back(cv_type(img.format()) >= 0
                              ? img
                              : img.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }
    while (static_cast<int>(levels_.size()) <= l)
        levels_.push_back(halve(levels_.back()));
    return levels_[static_cast<size_t>(l)];
}

void ImagePyramid::draw(QPainter& p, const QImage& img, const QRectF& dest, const QRectF& visible,
                        bool smooth)
{
    if (img.isNull() || dest.width() <= 0 || dest.height() <= 0)
        return;
    const QRectF vis = dest & visible;
    if (vis.isEmpty())
        return;

    int l = 0;
    if (smooth) {
        const double s = std::min(dest.width() / img.width(), dest.height() / img.height());
        // Stop while the next level would have to be enlarged, and before
        // a level collapses to one pixel.
        while (l < 16 && s * std::ldexp(1.0, l + 1) <= 1.0
               && (img.width() >> (l + 1)) >= 2 && (img.height() >> (l + 1)) >= 2)
            ++l;
    }
    const QImage& src = level(img, l);
    const double lx = dest.width() / src.width();   // widget px per level px
    const double ly = dest.height() / src.height();

    // Whole level pixels covering the visible part, one more on each side
    // so that smooth sampling at the edges sees its neighbours.
    const int x0 = std::max(0, static_cast<int>(std::floor((vis.left() - dest.left()) / lx)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor((vis.top() - dest.top()) / ly)) - 1);
    const int x1 = std::min(src.width(), static_cast<int>(std::ceil((vis.right() - dest.left()) / lx)) + 1);
    const int y1 = std::min(src.height(), static_cast<int>(std::ceil((vis.bottom() - dest.top()) / ly)) + 1);
    if (x1 <= x0 || y1 <= y0)
        return;
    const QRectF target(dest.left() + x0 * lx, dest.top() + y0 * ly, (x1 - x0) * lx, (y1 - y0) * ly);
    p.drawImage(target, src, QRectF(x0, y0, x1 - x0, y1 - y0));
}

}  // namespace brennic::widgets
