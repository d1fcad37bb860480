/*
 * Registers both custom payload types under their full names, as queued delivery between threads
 * requires.
 */
#include "widgets/bridge.h"

#include <QMetaType>

namespace brennic::widgets {

Bridge::Bridge(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<cv::Mat>("cv::Mat");
    qRegisterMetaType<ScoresPayload>("brennic::widgets::ScoresPayload");
}

}  // namespace brennic::widgets
