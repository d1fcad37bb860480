#pragma once
// Halved copies of one image, built on demand and kept until the image
// changes, so that painting at a low zoom reads a small copy instead of
// resampling the full image. Used by the image view only.
#include <QImage>
#include <QRectF>

#include <vector>

class QPainter;

namespace brennic::widgets {

class ImagePyramid {
public:
    // Draws `img` as if scaled into `dest` (widget coordinates), reading only
    // the source pixels that land inside `visible`. With `smooth` and a zoom
    // below 1/2 a halved copy is read instead, so the resampling never skips
    // source pixels (which would alias) and never touches the full image.
    void draw(QPainter& p, const QImage& img, const QRectF& dest, const QRectF& visible,
              bool smooth);

    // Drops the copies when `img` is not the image they were made from, so
    // a replaced image is not kept alive by its reduced copies.
    void forget_unless(const QImage& img);

    // Level l of img: level 0 is img itself, each next one half the size.
    const QImage& level(const QImage& img, int l);
    int levels_built() const { return static_cast<int>(levels_.size()); }

private:
    void reset(const QImage& img);

    qint64 key_ = 0;
    std::vector<QImage> levels_;  // levels_[0] is the image in a format cv can halve
};

}  // namespace brennic::widgets
