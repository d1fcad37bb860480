#include "mainwindow/main_window.h"

#include "core/identity.h"
#include "core/text.h"
#include "sources/formats.h"
#include "widgets/bridge.h"
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <utility>

namespace brennic::mainwindow {

namespace {

// A bridge may lose its last owner on a worker thread; a QObject is deleted
// on its own thread.
void delete_bridge(widgets::Bridge* b)
{
    if (b->thread() == QThread::currentThread())
        delete b;
    else
        b->deleteLater();
}

// How long closing waits for background threads before leaving them.
constexpr std::chrono::milliseconds kJoinBound{5000};

}  // namespace

QString step_short_name(int i)
{
    const QString full = QString::fromUtf8(STEP_NAMES.at(static_cast<std::size_t>(i)));
    return full.section(QLatin1Char(' '), 1);
}

std::optional<std::array<double, 4>> parse_crop_rect(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        return std::nullopt;
    std::array<double, 4> r{};
    for (int k = 0; k < 4; ++k) {
        const auto v = parse_double(parts[k].toStdString());
        // "nan" or "inf" would make a crop box of undefined pixels.
        if (!v || !geometry::crop_fraction_ok(*v))
            return std::nullopt;
        r[static_cast<std::size_t>(k)] = *v;
    }
    return r;
}

namespace {

long long read_integer(QSettings& s, const char* key, long long def)
{
    bool ok = false;
    const long long v = s.value(QLatin1String(key), def).toLongLong(&ok);
    return ok ? v : def;
}

double read_double(QSettings& s, const char* key, double def)
{
    const QVariant v = s.value(QLatin1String(key), def);
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Int)
        return v.toDouble();
    const auto d = parse_double(v.toString().toStdString());
    return d ? *d : def;
}

// Stored as text "true"/"false" in the file; any other text counts as set.
bool read_bool(QSettings& s, const char* key, bool def)
{
    return s.value(QLatin1String(key), def).toBool();
}

}  // namespace

geometry::OrientSpec read_orient(QSettings& settings)
{
    geometry::OrientSpec o;
    // Checked as a work session checks them; a bad value gives the default.
    o.k = geometry::normal_quarter_turns(read_integer(settings, "orient/k", 0));
    o.fx = read_bool(settings, "orient/fx", false);
    o.fy = read_bool(settings, "orient/fy", false);
    o.angle = geometry::normal_angle(read_double(settings, "orient/angle", 0.0)).value_or(0.0);
    return o;
}

geometry::CropSpec read_crop(QSettings& settings)
{
    geometry::CropSpec c;
    c.rect = parse_crop_rect(settings.value(QStringLiteral("crop/rect"), QString()).toString());
    c.mode = settings.value(QStringLiteral("crop/mode"), QStringLiteral("none")).toString().toStdString();
    c.margin = read_double(settings, "crop/margin", 15.0);
    if (!geometry::crop_margin_ok(c.margin))
        c.margin = 15.0;
    return c;
}

MainWindow::MainWindow(std::unique_ptr<Dialogs> dlgs, std::shared_ptr<Pipeline> pipe)
    : settings(QStringLiteral("ObservatoriMorvane"), QStringLiteral("SERTarvoline")),
      dialogs(dlgs ? std::move(dlgs) : std::make_unique<Dialogs>()),
      pipeline(pipe ? std::move(pipe) : std::make_shared<Pipeline>())
{
    setWindowTitle(QString::fromStdString(APP_NAME) + QStringLiteral(" — ") +
                   QString::fromStdString(APP_ORG));
    // The default size, no larger than the screen it opens on (less room
    // for the title bar and the window frame).
    QSize size(1400, 880);
    if (const QScreen* sc = screen())
        size = size.boundedTo(sc->availableGeometry().size() - QSize(16, 48));
    resize(size);
    setAcceptDrops(true);
    // Value controls of the scrolling panels leave the wheel to the page
    // until they have focus; application-wide so later pages are covered.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        widgets::install_wheel_guard(*app);

    proc._prom_align_timer = new QTimer(this);
    proc._prom_align_timer->setSingleShot(true);
    connect(proc._prom_align_timer, &QTimer::timeout, this, _slot([this] { proc._prom_realign(); }));

    work._orient = read_orient(settings);
    work._crop = read_crop(settings);
    proc._crop_draw = false;
    for (const auto& kind : sources::CAL_KINDS) {
        work._cal[kind] = cv::Mat();
        work._cal_label[kind] = QString();
    }

    bridge = std::shared_ptr<widgets::Bridge>(new widgets::Bridge, &delete_bridge);
    _connect_bridge();

    proc._proc_timer = new QTimer(this);
    proc._proc_timer->setSingleShot(true);
    // A coarse timer may fire 5 % early: the delays after a change are kept.
    proc._proc_timer->setTimerType(Qt::PreciseTimer);
    connect(proc._proc_timer, &QTimer::timeout, this, _slot([this] { _kick(); }));
    frame._busy_timer = new QTimer(this);
    frame._busy_timer->setSingleShot(true);
    connect(frame._busy_timer, &QTimer::timeout, this, _slot([this] { _show_proc_busy(); }));

    _build_ui();
    _connect_actions();
    _update_steps();
    _status(QStringLiteral("Abre un vídeo .SER o .AVI, o una carpeta de imágenes, para empezar."), true);
    if (!settings.reset_notice().isEmpty())
        _status(settings.reset_notice(), true);
    settings.on_write_failure = [this](const QString& text) { _status(text, true); };
    _install_shortcuts();
}

MainWindow::~MainWindow()
{
    // No background thread may outlive the window: stop the long job and
    // wait for every thread, within a bound.
    cancel.set();
    settings.on_write_failure = nullptr;
    if (bridge)
        bridge->disconnect(this);
    if (!threads.join_all(kJoinBound))
        abandoned_threads.store(true);
}

void MainWindow::_install_shortcuts()
{
    const std::pair<const char*, std::function<void()>> table[] = {
        {"Ctrl+O", [this] { open_ser(); }},
        {"Ctrl+Shift+O", [this] { open_folder(); }},
        {"Ctrl+S", [this] { save_processed(); }},
        {"Ctrl+Shift+S", [this] { save_annotated(); }},
        {"Ctrl+B", [this] { toggle_panel(); }},
        {"Ctrl+Alt+S", [this] { save_work_session(); }},
        {"Ctrl+Alt+O", [this] { open_work_session(); }},
        {"F1", [this] { show_about(); }},
    };
    for (const auto& [keys, action] : table) {
        auto* sc = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        connect(sc, &QShortcut::activated, this, _slot(action));
    }
}

}  // namespace brennic::mainwindow
