// Entry of brennic: checks that a display can be opened, creates the Qt
// application with its identity and theme, shows the main window and opens
// the path named on the command line once the event loop runs.
#include "app/cli.h"
#include "app/translations.h"
#include "core/identity.h"
#include "core/cv_threads.h"
#include "core/errors.h"
#include "mainwindow/main_window.h"
#include "publishing/community_client.h"
#include "widgets/theme.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* kNoToolkit =
    "SER Tarvoline necesita la biblioteca gráfica Qt 6 y un escritorio gráfico; instala lo necesario con: "
    "sudo apt-get install libqt6widgets6 qt6-qpa-plugins libopencv-dev";

const char* kNoDisplay =
    "SER Tarvoline no ha podido abrir ninguna pantalla gráfica: inícialo desde un escritorio gráfico.";

[[noreturn]] void exit_with_line(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::_Exit(1);
}

[[noreturn]] void no_toolkit() { exit_with_line(kNoToolkit); }
[[noreturn]] void no_display() { exit_with_line(kNoDisplay); }

bool env_set(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v;
}

// Qt ends the process with abort() when its platform plugin cannot start;
// turn that one fatal message into the program's own one-line exit. Until
// the application exists Qt's messages are held back, so that its own
// warnings about the plugin never join that line; once it exists they go
// out as usual. A plugin that is present but finds no display to connect to
// says so first.
struct HeldMessage {
    QtMsgType type;
    std::string category;
    QString text;
};
QtMessageHandler g_previous = nullptr;
bool g_app_ready = false;
bool g_display_refused = false;
std::vector<HeldMessage> g_held;

void pass_on(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    if (g_previous)
        g_previous(type, ctx, msg);
}

void message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg)
{
    if (g_app_ready)
        return pass_on(type, ctx, msg);
    if (type == QtFatalMsg) {
        if (g_display_refused)
            no_display();
        no_toolkit();
    }
    if (msg.contains(QLatin1String("could not connect to display"), Qt::CaseInsensitive)
        || msg.contains(QLatin1String("Failed to create wl_display"), Qt::CaseInsensitive))
        g_display_refused = true;
    g_held.push_back({type, ctx.category ? ctx.category : "", msg});
}

// The application started: what Qt said meanwhile goes out now.
void application_ready()
{
    g_app_ready = true;
    for (const HeldMessage& m : std::exchange(g_held, {})) {
        const QMessageLogContext ctx(nullptr, 0, nullptr, m.category.c_str());
        pass_on(m.type, ctx, m.text);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace brennic;
    if (!env_set("QT_QPA_PLATFORM") && !env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY"))
        no_display();
    g_previous = qInstallMessageHandler(message_handler);
    // The HTTP library's global set-up is not thread-safe: before any thread.
    publishing::community_global_init();
    // Our own worker pools parallelise the heavy work; OpenCV's thread count
    // is never switched while other threads may be inside OpenCV.
    pin_cv_single_thread();

    try {
        app::SpanishSystemLocale spanish;
        QApplication qapp(argc, argv);
        spanish.restore();
        application_ready();
        QApplication::setApplicationName(QString::fromStdString(APP_NAME));
        QApplication::setOrganizationName(QString::fromStdString(APP_ORG));
        QApplication::setOrganizationDomain(QString::fromStdString(APP_ORG_DOMAIN));
        app::install_qt_spanish(qapp);
        widgets::apply_theme(qapp);

        int code = 0;
        {
            mainwindow::MainWindow win;
            win.show();
            if (argc > 1) {
                auto* w = &win;
                app::schedule_cli_open(w, QString::fromLocal8Bit(argv[1]),
                                       {[w](const QString& p) { w->open_folder(p); },
                                        [w](const QString& p) { w->open_work_session(p); },
                                        [w](const QString& p) { w->open_ser(p); },
                                        [w](const QString& p) { w->open_image(p); }});
            }
            code = QApplication::exec();
        }
        if (mainwindow::MainWindow::abandoned_threads.load()) {
            // A job did not stop in time: leave without static destructors,
            // which it could still be using.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        return code;
    } catch (const std::exception& e) {
        std::cerr << "Traceback: unexpected failure\n" << brennic::describe_exception(e) << std::endl;
        return 1;
    }
}
