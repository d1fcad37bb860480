#pragma once
// The main of a benchmark that runs real widgets: offscreen unless a
// platform is asked for, an application, then whatever the benchmark must
// set before its first run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QSettings>
#include <QString>

#include <functional>

namespace brennic::bench {

// Keeps the benchmark away from the user's own settings.
inline void settings_in(const QString& folder)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

inline int run_widget_benchmarks(int argc, char** argv, const std::function<void()>& setup = {})
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (setup)
        setup();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace brennic::bench
