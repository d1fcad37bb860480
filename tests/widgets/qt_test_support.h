/*
 * Lets widget tests drive a real widget without a user or a running event loop. Input helpers
 * build an event and send it synchronously, so its handlers have finished when the helper returns.
 * Rendered output is checked by grabbing an image and comparing or counting colours, while
 * wait_until pumps the event queue for work posted from elsewhere. All of it relies on the
 * application object that ensure_app provides.
 */
#pragma once
// A QApplication for the widget tests and events built by hand.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <chrono>
#include <functional>

namespace brennic::widgets::test {

inline void ensure_app()
{
    static int argc = 1;
    static char name[] = "test_widgets";
    static char* argv[] = {name, nullptr};
    // QApplication keeps references to argc and argv, so both are static and outlive this call.
    // The static initialiser runs once, which makes repeated calls harmless, and an application
    // that already exists is left in use.
    static QApplication* app = QApplication::instance() ? nullptr : new QApplication(argc, argv);
    (void)app;
}

// Base of every widget fixture: the application exists before any member
// widget is constructed.
class QtTest : public ::testing::Test {
protected:
    QtTest() { ensure_app(); }
};

inline void mouse(QWidget& w, QEvent::Type type, QPointF p, Qt::MouseButton b = Qt::LeftButton,
                  Qt::MouseButtons held = Qt::NoButton)
{
    // Qt counts the button that goes down among the held buttons during a press, but no longer on
    // its release, so only these two types add it.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick)
        held |= b;
    QMouseEvent ev(type, p, w.mapToGlobal(p), b, held, Qt::NoModifier);
    QApplication::sendEvent(&w, &ev);
}
inline void press(QWidget& w, QPointF p, Qt::MouseButton b = Qt::LeftButton)
{
    mouse(w, QEvent::MouseButtonPress, p, b);
}
inline void move(QWidget& w, QPointF p, Qt::MouseButtons held = Qt::LeftButton)
{
    // A move is caused by no button; the held set alone is what makes it look like a drag.
    mouse(w, QEvent::MouseMove, p, Qt::NoButton, held);
}
inline void release(QWidget& w, QPointF p, Qt::MouseButton b = Qt::LeftButton)
{
    mouse(w, QEvent::MouseButtonRelease, p, b);
}
inline void double_click(QWidget& w, QPointF p, Qt::MouseButton b = Qt::LeftButton)
{
    mouse(w, QEvent::MouseButtonDblClick, p, b);
}
inline void wheel(QWidget& w, QPointF p, int dy)
{
    // dy goes in as the angle delta, where one notch of a common wheel is 120; the pixel delta
    // stays null.
    QWheelEvent ev(p, w.mapToGlobal(p), QPoint(), QPoint(0, dy), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(&w, &ev);
}
// Returns whether the widget accepted the event.
inline bool key(QWidget& w, QEvent::Type type, int k, bool autorep = false)
{
    QKeyEvent ev(type, k, Qt::NoModifier, k == Qt::Key_Space ? QStringLiteral(" ") : QString(),
                 autorep);
    QApplication::sendEvent(&w, &ev);
    return ev.isAccepted();
}

inline QImage grab(QWidget& w)
{
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline QImage solid(int w, int h, QColor c)
{
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(c);
    return img;
}

inline bool near(QColor a, QColor b, int tol = 3)
{
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol
           && std::abs(a.blue() - b.blue()) <= tol;
}

// Pixels of `img` inside `r` whose colour passes `pred`.
inline int count_pixels(const QImage& img, QRect r, const std::function<bool(QColor)>& pred)
{
    int n = 0;
    // Clipping keeps pixelColor within the image. With no overlap the rectangle is empty, bottom
    // lies above top, and the count is 0.
    r = r & img.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += pred(img.pixelColor(x, y));
    return n;
}

// Processes events until `done` holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit =
                                                              std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace brennic::widgets::test
