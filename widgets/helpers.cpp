/*
 * Turns OpenCV images into QImages and builds styled controls for pages and dialogs. to_qimage
 * converts one- and three-channel images itself, in strips that may run on several threads, and
 * sends the rest through sources::to_u8 and owning_image. The control helpers mostly set dynamic
 * properties such as "hint" or "primary", which a style sheet can select on. has_glyphs lays a
 * text out without drawing it to see which glyphs the fonts supply.
 */
#include "widgets/helpers.h"

#include "core/parallel_for.h"
#include "sources/pixels.h"

#include <QFont>
#include <QGlyphRun>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

namespace brennic::widgets {

namespace {

// A QImage over a packed heap buffer that it frees itself: rows keep exactly
// w (grey) or 3 * w (colour) bytes, which copy() would pad to 4-byte rows.
QImage owning_image(const cv::Mat& packed, QImage::Format format)
{
    // memcpy reads the pixels as one run, so `packed` must be continuous; to_qimage clones a Mat
    // that is not.
    const std::size_t bytes = packed.total() * packed.elemSize();
    auto* buf = new uchar[bytes];
    std::memcpy(buf, packed.data, bytes);
    const int bpl = packed.cols * static_cast<int>(packed.elemSize());
    return QImage(buf, packed.cols, packed.rows, bpl, format,
                  [](void* p) { delete[] static_cast<uchar*>(p); }, buf);
}

// Rounded half up and saturated, NaN to 0, as to_u8.
inline uchar to_byte(float s)
{
    // Comparisons with NaN are false, so NaN falls to the outer 0. The range is cut before the
    // cast, which is undefined for a float outside uchar. Example: 0.5 gives 127.5 + 0.5 = 128.
    float v = s * 255.0f + 0.5f;
    v = v >= 0.0f ? (v <= 255.0f ? v : 255.0f) : 0.0f;
    return static_cast<uchar>(v);
}

constexpr int kStripRows = 64;
// Below this a single thread is quicker than starting helpers.
constexpr std::size_t kParallelPixels = std::size_t(1) << 20;

int conversion_threads()
{
    // hardware_concurrency may return 0 when the count is unknown; 2 is used then.
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 8u));
}

}  // namespace

QImage to_qimage(const cv::Mat& arr)
{
    if (arr.empty() || (arr.channels() != 1 && arr.channels() != 3)) {
        cv::Mat u8 = sources::to_u8(arr);
        if (u8.channels() == 1)
            return owning_image(u8.isContinuous() ? u8 : u8.clone(), QImage::Format_Grayscale8);
        cv::Mat rgb;
        cv::cvtColor(u8, rgb, cv::COLOR_BGR2RGB);
        return owning_image(rgb, QImage::Format_RGB888);
    }
    // A float Mat is shared rather than copied. convertTo only changes the type and does not
    // rescale, so other depths are read on the same 0 to 1 scale.
    cv::Mat f;
    if (arr.depth() == CV_32F)
        f = arr;
    else
        arr.convertTo(f, CV_32F);
    const int ch = f.channels();
    const int n = f.cols * ch;
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(f.rows);
    auto* buf = new uchar[bytes];
    // One pass from float B, G, R (or grey) to packed R, G, B bytes, in row
    // strips; every byte as to_u8 gives it, whatever the strip bounds.
    auto strip = [&](int y0, int y1) {
        // Each strip writes only its own rows of buf, so strips need no lock. Source rows go
        // through ptr because f may have gaps between rows; the target has none.
        for (int y = y0; y < y1; ++y) {
            const float* src = f.ptr<float>(y);
            uchar* dst = buf + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
            if (ch == 1) {
                for (int x = 0; x < n; ++x)
                    dst[x] = to_byte(src[x]);
            } else {
                for (int x = 0; x < n; x += 3) {
                    dst[x] = to_byte(src[x + 2]);
                    dst[x + 1] = to_byte(src[x + 1]);
                    dst[x + 2] = to_byte(src[x]);
                }
            }
        }
    };
    // Rounded up so that a short last strip counts: 100 rows give (100 + 63) / 64 = 2 strips, rows
    // 0 to 63 and 64 to 99.
    const int strips = (f.rows + kStripRows - 1) / kStripRows;
    const std::size_t pixels = static_cast<std::size_t>(f.rows) * static_cast<std::size_t>(f.cols);
    // A 1024 x 1024 image just reaches the limit; its 16 strips then allow up to 8 threads.
    const int threads = pixels >= kParallelPixels ? std::min(strips, conversion_threads()) : 1;
    if (threads > 1) {
        ParallelFor pf(threads);
        pf.run(strips, [&](int i, int) { strip(i * kStripRows, std::min(f.rows, (i + 1) * kStripRows)); });
    } else {
        strip(0, f.rows);
    }
    // The row length n is passed explicitly, since Qt would otherwise assume rows aligned to 4
    // bytes. The lambda frees buf once the last QImage sharing it is gone.
    return QImage(buf, f.cols, f.rows, n, ch == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888,
                  [](void* p) { delete[] static_cast<uchar*>(p); }, buf);
}

QScrollArea* scrollable(QWidget* w)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(w);
    // Must follow setWidget, which turns the widget's background filling on.
    w->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    return area;
}

std::pair<QGroupBox*, QVBoxLayout*> make_group(const QString& title)
{
    // The box has no parent yet: the caller must place it in a layout or own it. The layout
    // belongs to the box.
    auto* box = new QGroupBox(title);
    auto* lay = new QVBoxLayout(box);
    lay->setSpacing(3);
    return {box, lay};
}

QLabel* hint_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setWordWrap(true);
    l->setProperty("hint", true);
    return l;
}

QLabel* title_label(const QString& text)
{
    auto* l = new QLabel(text);
    l->setProperty("title", true);
    return l;
}

QPushButton* primary(QPushButton* btn)
{
    btn->setProperty("primary", true);
    btn->setCursor(Qt::PointingHandCursor);
    return btn;
}

QPushButton* ghost(QPushButton* btn, bool danger)
{
    btn->setProperty("ghost", true);
    if (danger)
        btn->setProperty("danger", true);
    btn->setCursor(Qt::PointingHandCursor);
    return btn;
}

bool has_glyphs(const QString& text, const QFont& font)
{
    // No line width is set, so the text is not wrapped. An empty text has no glyph runs and counts
    // as drawable.
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Glyph 0 is every font's missing-glyph box.
    for (const QGlyphRun& run : layout.glyphRuns())
        for (const quint32 g : run.glyphIndexes())
            if (g == 0)
                return false;
    return true;
}

}  // namespace brennic::widgets
