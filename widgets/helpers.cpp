#include "widgets/helpers.h"

#include "sources/pixels.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include <cstring>

namespace brennic::widgets {

namespace {

// A QImage over a packed heap buffer that it frees itself: rows keep exactly
// w (grey) or 3 * w (colour) bytes, which copy() would pad to 4-byte rows.
QImage owning_image(const cv::Mat& packed, QImage::Format format)
{
    const std::size_t bytes = packed.total() * packed.elemSize();
    auto* buf = new uchar[bytes];
    std::memcpy(buf, packed.data, bytes);
    const int bpl = packed.cols * static_cast<int>(packed.elemSize());
    return QImage(buf, packed.cols, packed.rows, bpl, format,
                  [](void* p) { delete[] static_cast<uchar*>(p); }, buf);
}

}  // namespace

QImage to_qimage(const cv::Mat& arr)
{
    cv::Mat u8 = sources::to_u8(arr);
    if (u8.channels() == 1)
        return owning_image(u8.isContinuous() ? u8 : u8.clone(), QImage::Format_Grayscale8);
    cv::Mat rgb;
    cv::cvtColor(u8, rgb, cv::COLOR_BGR2RGB);
    return owning_image(rgb, QImage::Format_RGB888);
}

QScrollArea* scrollable(QWidget* w)
{
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(w);
    w->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    return area;
}

std::pair<QGroupBox*, QVBoxLayout*> make_group(const QString& title)
{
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

}  // namespace brennic::widgets
