#pragma once
// What the community dialog needs of the main window, as a small interface
// the window implements, so the dialog does not depend on the window's
// folder; and the session record the window keeps for the program run.
#include <opencv2/core.hpp>

#include <QDate>
#include <QString>
#include <QTime>

#include <functional>
#include <optional>
#include <string>

class QSettings;
class QWidget;

namespace brennic::widgets {
class Dialogs;
}

namespace brennic::publishing {

// A signed-in community account, kept in memory only: never written to the
// settings store.
struct CommunitySession {
    std::string base;   // base URL of the service that issued the token
    std::string user;   // user name as the user field showed it, trimmed
    std::string token;
    bool operator==(const CommunitySession&) const = default;
};

// Every call runs on the GUI thread.
class CommunityHost {
public:
    virtual ~CommunityHost() = default;

    // Parent of the dialog; the dialog dies with it at the latest.
    virtual QWidget* community_parent() = 0;
    virtual QSettings& community_settings() = 0;
    virtual widgets::Dialogs& community_dialogs() = 0;
    // The window's slot for the session record; none = signed out.
    virtual std::optional<CommunitySession>& community_session() = 0;
    virtual bool community_has_stack() const = 0;

    // Observation data of the annotator page and the open source; any of
    // these may throw, the dialog then falls back as the prefill says.
    virtual QDate community_annot_date() = 0;  // invalid = unreadable
    virtual QTime community_annot_time() = 0;  // invalid = unreadable
    virtual QString community_annot_equipment() = 0;
    virtual QString community_annot_place() = 0;
    // Empty when no source is open or it records none.
    virtual std::string community_source_telescope() = 0;
    virtual std::string community_source_instrument() = 0;
    // First member of the annotation scene's Wolf count.
    virtual int community_wolf() = 0;

    // The image to publish, float B, G, R or grey in [0, 1]; empty = none.
    // They may throw, and may run modal processing of their own.
    virtual cv::Mat community_processed() = 0;
    // False when the annotator has no usable base image.
    virtual bool community_sync_annot_base() = 0;
    virtual cv::Mat community_compose_annotated() = 0;

    virtual void community_status(const QString& text) = 0;
    // Runs fn on one of the window's background threads (joined with a bound
    // when the window closes). fn never throws and touches no widget.
    virtual void community_spawn(std::function<void()> fn) = 0;
};

}  // namespace brennic::publishing
