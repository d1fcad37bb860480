/*
 * Drives the publishing dialog from outside: each test builds it over a fake main window and
 * usually points it at a local HTTP server with canned answers, or at a port where nobody listens.
 * A request runs on a real thread started by the fake window, and its result comes back through
 * the Qt event loop, so tests pump events until nothing is pending before they look. Checks then
 * cover both ends: labels, buttons, settings, session record, key store and clipboard on one side,
 * the received multipart bodies on the other. Closing a dialog only schedules its deletion, so
 * tests must deliver the deferred deletes themselves. The fake window has to go before the
 * settings it refers to, because its destructor joins the request threads.
 */
#include "publishing/community_dialog.h"

#include "publishing/keyring.h"
#include "widgets/dialogs.h"

#include "dialog_fixture.h"
#include "http_peer.h"
#include "servers.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QThread>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::publishing;
using namespace brennic::testing;
namespace fs = std::filesystem;

// GoogleTest finds this overload by argument-dependent lookup. QString lives in the global
// namespace, so the function stands here and not in the anonymous namespace below, where the
// lookup would pass it by.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Stands in for the web browser. QDesktopServices calls the handler by slot name, hence Q_OBJECT
// and a real slot; a class with Q_OBJECT in a .cpp file also needs the moc include at the end.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// One message box or modal run, as recorded in place of being shown.
struct Box {
    std::string kind;
    QString title;
    QString text;
    // Whether an override cursor was active when the box came up, which tells a box raised during
    // image preparation from one raised before it.
    bool cursor_set;
};

// Records what would have been shown and returns at once, since a real modal box would block the
// test with nobody there to close it.
class RecordingDialogs : public widgets::Dialogs {
public:
    std::vector<Box> boxes;
    void record(const char* kind, const QString& t, const QString& x)
    {
        // Aggregate initialisation, so the order must follow the fields of Box. The cursor is
        // sampled now because the dialog may restore it right after the box returns.
        boxes.push_back({kind, t, x, QApplication::overrideCursor() != nullptr});
    }
    void information(QWidget*, const QString& t, const QString& x) override { record("information", t, x); }
    void warning(QWidget*, const QString& t, const QString& x) override { record("warning", t, x); }
    void critical(QWidget*, const QString& t, const QString& x) override { record("critical", t, x); }
    // A modal run that the user closes at once.
    int exec(QDialog& dialog) override
    {
        record("exec", dialog.windowTitle(), QString());
        // Accepting first sets the result that is returned next, so the caller gets
        // QDialog::Accepted without an event loop having run.
        dialog.accept();
        return dialog.result();
    }
};

// The main window as the dialog sees it.
class FakeHost : public CommunityHost {
public:
    explicit FakeHost(QSettings& s) : settings(s) {}
    ~FakeHost() override
    {
        // Joined in the destructor body, while the members still exist. Destroying a std::thread
        // that is still joinable would call std::terminate. A slow canned answer makes this wait
        // until its request is over.
        for (auto& t : threads)
            t.join();
    }

    QWidget* community_parent() override { return &window; }
    QSettings& community_settings() override { return settings; }
    widgets::Dialogs& community_dialogs() override { return dialogs; }
    // Hands out a reference, so whatever the dialog writes or clears lands in the session field,
    // where the tests read it.
    std::optional<CommunitySession>& community_session() override { return session; }
    bool community_has_stack() const override { return stack; }
    QDate community_annot_date() override
    {
        if (date_throws)
            throw std::runtime_error("fecha ilegible");
        return date;
    }
    QTime community_annot_time() override { return time; }
    QString community_annot_equipment() override { return equipment; }
    QString community_annot_place() override { return place; }
    std::string community_source_telescope() override { return telescope; }
    std::string community_source_instrument() override { return instrument; }
    int community_wolf() override
    {
        if (wolf_throws)
            throw std::runtime_error("sin escena");
        return wolf;
    }
    cv::Mat community_processed() override
    {
        // Counted so that a test can show that no image was asked for when there is no stack.
        ++processed_calls;
        return processed;
    }
    bool community_sync_annot_base() override { return sync_ok; }
    cv::Mat community_compose_annotated() override { return annotated; }
    void community_status(const QString& text) override { statuses.push_back(text); }
    void community_spawn(std::function<void()> fn) override
    {
        // The count lets tests tell how many requests were started. Neither it nor the thread list
        // is locked, so calls must come from one thread.
        ++spawned;
        threads.emplace_back(std::move(fn));
    }

    QWidget window;
    QSettings& settings;
    RecordingDialogs dialogs;
    std::optional<CommunitySession> session;
    bool stack = true;
    QDate date{2026, 5, 4};
    // The 47 seconds are there to be dropped: the date field is expected to show 10:31:00.
    QTime time{10, 31, 47};
    bool date_throws = false;
    // The blanks around this and some of the other texts are deliberate; the dialog is expected to
    // trim them when it fills its fields.
    QString equipment = "  Lunt 60 / Ha ";
    QString place = " Morvane ";
    std::string telescope = "Refractor 80";
    std::string instrument = " ZWO 174MM ";
    // Zero counts as no annotations and disables the checkbox; a positive number becomes its text
    // and is sent with the upload.
    int wolf = 23;
    bool wolf_throws = false;
    cv::Mat processed = gradient(300, 200, 3);
    cv::Mat annotated = gradient(120, 90, 3);
    bool sync_ok = true;
    int processed_calls = 0;
    int spawned = 0;
    std::vector<QString> statuses;
    std::vector<std::thread> threads;

    // Builds a float image with values from 0 to 1 that differ along both axes and between
    // channels. For x=200, y=50, c=1 the sum is 290, which wraps to 34 and gives 34/255, about
    // 0.13. Two channels make an image that the encoder refuses.
    static cv::Mat gradient(int w, int h, int ch)
    {
        // OpenCV takes rows before columns, so the height comes first although the function takes
        // the width first.
        cv::Mat m(h, w, CV_32FC(ch));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < ch; ++c)
                    m.ptr<float>(y)[x * ch + c] = static_cast<float>((x + y + 40 * c) % 256) / 255.f;
        return m;
    }
};

// Answers by action; an unknown action gets a 404 page.
class Service {
public:
    // The handler looks up the answer by the action in the request head. It uses the mutex and
    // both maps, so these must exist before the peer starts.
    Service()
        : peer_([this](const PeerRequest& r) {
              const std::string a = action(r.head);
              int delay = 0;
              PeerAnswer ans;
              {
                  // The lock covers only the lookup and the copy. The delay is slept after it is
                  // released, so a slow answer holds up neither answer() nor another request's
                  // lookup.
                  std::lock_guard lock(mutex_);
                  auto it = answers_.find(a);
                  if (it == answers_.end()) {
                      ans.status = 404;
                      ans.reason = "Not Found";
                      ans.body = "<html>no</html>";
                      return ans;
                  }
                  ans = it->second;
                  delay = delay_ms_[a];
              }
              if (delay > 0)
                  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
              return ans;
          })
    {
        // A dialog with a service address asks for the status as soon as it is built, so a usable
        // answer is there from the start. Tests replace it by calling answer() again.
        answer("status", 200, R"({"ok": true, "uploads_enabled": true})");
    }
    // Sets or replaces the answer for one action, also between two requests of the same test. A
    // delay keeps the request in flight long enough to check the dialog's busy state or to close
    // it meanwhile.
    void answer(const std::string& action, int status, const std::string& body, int delay_ms = 0)
    {
        std::lock_guard lock(mutex_);
        PeerAnswer a;
        a.status = status;
        a.reason = status == 200 ? "OK" : "Status";
        a.headers = "Content-Type: application/json\r\n";
        a.body = body;
        answers_[action] = a;
        delay_ms_[action] = delay_ms;
    }
    std::string base() const { return peer_.base(); }
    std::vector<PeerRequest> of(const std::string& a) const
    {
        std::vector<PeerRequest> out;
        for (const auto& r : peer_.requests())
            if (action(r.head) == a)
                out.push_back(r);
        return out;
    }
    // Reads the action from the request line: in "POST /x?action=login HTTP/1.1" it skips the 7
    // characters of "action=" and stops at the next blank, giving "login". The action must
    // therefore be the last query parameter. Without one the result is empty, which has no answer
    // and leads to the 404.
    static std::string action(const std::string& head)
    {
        const auto at = head.find("action=");
        if (at == std::string::npos)
            return {};
        const auto end = head.find(' ', at);
        return head.substr(at + 7, end - at - 7);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, PeerAnswer> answers_;
    std::map<std::string, int> delay_ms_;
    // Declared last on purpose: it is constructed after the mutex and the maps that its handler
    // reads, and destroyed before them.
    HttpPeer peer_;
};

// One part of a multipart body. The filename stays empty for a plain form field, which is how
// fields_of() tells fields from the image.
struct Part {
    std::string name, filename, content_type, value;
};

// The parts of a multipart body, in order.
std::vector<Part> parts_of(const PeerRequest& r)
{
    // Takes everything after "boundary=" (9 characters) as the boundary, so it must be unquoted
    // and end the header value. In the body each delimiter is that text with two dashes in front.
    const std::string ct = header_value(r.head, "Content-Type");
    const std::string bd = "--" + ct.substr(ct.find("boundary=") + 9);
    std::vector<Part> out;
    std::size_t pos = r.body.find(bd);
    while (pos != std::string::npos) {
        pos += bd.size();
        // Two more dashes after the delimiter mark the end of the body, not another part.
        if (r.body.compare(pos, 2, "--") == 0)
            break;
        const auto head_end = r.body.find("\r\n\r\n", pos);
        const std::string head = r.body.substr(pos, head_end - pos);
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of the value. An empty value still works: the match then
        // lies exactly 4 bytes after head_end, and the length comes to 0.
        const auto next = r.body.find("\r\n" + bd, head_end);
        Part p;
        // Returns the quoted value of a header parameter, or an empty string. The text searched
        // for "name" also occurs inside "filename", so the name is found correctly only because it
        // comes first in the header.
        auto quoted = [&](const std::string& key) {
            const auto k = head.find(key + "=\"");
            if (k == std::string::npos)
                return std::string();
            const auto s = k + key.size() + 2;
            return head.substr(s, head.find('"', s) - s);
        };
        p.name = quoted("name");
        p.filename = quoted("filename");
        const auto t = head.find("Content-Type: ");
        // Takes the rest of the part's head after the 14 characters of the label, so this must be
        // the part's last header line.
        if (t != std::string::npos)
            p.content_type = head.substr(t + 14);
        p.value = r.body.substr(head_end + 4, next - head_end - 4);
        out.push_back(p);
        // Steps over the line break so that pos stands on the delimiter again, as the top of the
        // loop expects.
        pos = next + 2;
    }
    return out;
}

// The plain fields in the order they were sent. Tests compare the whole list, so an extra, absent
// or reordered field fails them.
std::vector<std::pair<std::string, std::string>> fields_of(const PeerRequest& r)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : parts_of(r))
        if (p.filename.empty())
            out.emplace_back(p.name, p.value);
    return out;
}

// Pumps the event loop until the predicate holds, or returns false after the time limit. Sleeping
// alone would not do, since thread results are delivered as events. The predicate is tested first,
// so a condition already met returns without handling events.
template <class P>
bool wait_until(P pred, int ms = 15000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// processEvents() called outside a running event loop leaves deleteLater() requests waiting.
// Sending them explicitly is what makes a closed dialog go; the null receiver means all objects.
void run_deferred_deletes()
{
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A base where nothing listens.
std::string dead_base()
{
    // Asks for a free port and binds nothing to it, so a connection is refused quickly and no test
    // waits for a network timeout.
    return "http://127.0.0.1:" + std::to_string(brennic::testing::free_port());
}

struct CommunityFixture : SecretsFixture {
    std::unique_ptr<FakeHost> host;
    // Empty when TMPDIR was not set, in which case TearDown() removes the variable again.
    std::string old_tmpdir;

    void SetUp() override
    {
        // The base fixture goes first because the temporary folder and the settings used below
        // come from it.
        SecretsFixture::SetUp();
        fs::create_directories(tmp.path() + "/tmp");
        if (const char* t = std::getenv("TMPDIR"))
            old_tmpdir = t;
        ::setenv("TMPDIR", (tmp.path() + "/tmp").c_str(), 1);
        host = std::make_unique<FakeHost>(*settings);
    }
    void TearDown() override
    {
        // The host goes first: it joins its threads and takes its window down while the settings
        // it refers to still exist. Deletes that are still queued are delivered next, and only
        // then does the base fixture clean up.
        host.reset();
        run_deferred_deletes();
        SecretsFixture::TearDown();
        if (old_tmpdir.empty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
    // The dialog becomes a child of the host's window and deletes itself after closing, so a test
    // must not wrap the pointer in an owner. Use a QPointer to watch it go.
    CommunityDialog* make(const std::string& base) { return new CommunityDialog(*host, base); }
    // Signed in through the run's record.
    CommunityDialog* signed_in(const std::string& base, const std::string& token = "tok-A1")
    {
        // The stored user and the session record must name the same user, and the record the same
        // base, or the dialog would start signed out.
        settings->setValue("comm_user", "ana");
        host->session = CommunitySession{base, "ana", token};
        return make(base);
    }
    // Zero pending means that the results have been handled in the dialog, not merely that the
    // server has answered. It reads the dialog, so it must still exist.
    bool settled(CommunityDialog* d) { return wait_until([d] { return d->pending() == 0; }); }
    // Files this program left in the temporary folder (the test's secret
    // service keeps its own there).
    std::vector<std::string> temp_files()
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path() + "/tmp"))
            if (e.path().filename().string().find("tarvoline") != std::string::npos || e.path().extension() == ".jpg")
                out.push_back(e.path().string());
        return out;
    }
};

}  // namespace

TEST(CommunityText, SizesAndLinks)
{
    EXPECT_EQ(community_size_text(1048576), "1.00 MB");
    EXPECT_EQ(community_size_text(1048575), "1024 KB");
    EXPECT_EQ(community_size_text(524288), "512 KB");
    EXPECT_EQ(community_size_text(1572864), "1.50 MB");
    EXPECT_EQ(community_size_text(1536), "2 KB");  // ties to even
    EXPECT_EQ(community_size_text(2560), "2 KB");

    // A link is kept only with an http or https scheme and a host. Outer blanks are trimmed and
    // the spelling is left alone, while a line break inside rejects it. An empty result means no
    // link.
    EXPECT_EQ(community_safe_link("https://g.example/i/9"), "https://g.example/i/9");
    EXPECT_EQ(community_safe_link("HTTP://g.example/x?a=1&b=2"), "HTTP://g.example/x?a=1&b=2");
    EXPECT_EQ(community_safe_link(" https://g.example/sol/año "), "https://g.example/sol/año");
    for (const char* bad : {"", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "https://", "g.example/x",
                            "https://g.example/\n<b>", "data:text/html,x"})
        EXPECT_EQ(community_safe_link(bad), "") << bad;

    // The user name is trimmed and lowered in the key, so any spelling of the name reaches the
    // same stored token.
    EXPECT_EQ(community_key("https://c.org", "  AnA "), "community:https://c.org:ana");
}

TEST_F(CommunityFixture, Window_DefaultsAndStoredChoices)
{
    settings->setValue("comm_what", 1);
    settings->setValue("comm_wave", 2);
    // Stored as text, the form in which an ini file gives back a boolean; it has to count as
    // false.
    settings->setValue("comm_remember", "false");
    auto* d = make("");
    EXPECT_EQ(d->windowTitle(), "Publicar en la comunidad");
    EXPECT_EQ(d->minimumWidth(), 560);
    EXPECT_EQ(d->cb_what->currentText(), "Imagen con anotaciones");
    EXPECT_EQ(d->cb_wave->currentText(), "Ca-K");
    EXPECT_FALSE(d->chk_rem->isChecked());
    EXPECT_EQ(d->ed_pw->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d->ed_note->maxLength(), 300);
    EXPECT_FALSE(d->btn_pub->isEnabled());
    EXPECT_TRUE(d->btn_login->isEnabled());
    EXPECT_FALSE(d->btn_logout->isEnabled());
    // No service: no request, no terms line.
    EXPECT_EQ(host->spawned, 0);
    EXPECT_EQ(d->lbl_terms->text(), "");
    EXPECT_EQ(d->lbl_srv->text(), "");

    // An index beyond the list, such as one in a damaged settings file, falls back to the first
    // entry.
    settings->setValue("comm_wave", 9);
    EXPECT_EQ(make("")->cb_wave->currentIndex(), 0);
    EXPECT_TRUE(d->lbl_res->openExternalLinks());
    EXPECT_TRUE(d->lbl_res->textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
    EXPECT_TRUE(d->lbl_res->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(d->lbl_terms->openExternalLinks());

    // The QPointer turns null when the object is destroyed. Closing accepts the dialog at once,
    // but it is gone only after the deferred delete is delivered.
    QPointer<CommunityDialog> p(d);
    d->btn_close->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    run_deferred_deletes();
    EXPECT_TRUE(p.isNull());
}

TEST_F(CommunityFixture, Restore_RecordIgnoresCaseAndBlanks_SignedInBeforeStatus)
{
    Service svc;
    settings->setValue("comm_user", "  ANA ");
    host->session = CommunitySession{svc.base(), "Ana", "tok-A1"};
    auto* d = make(svc.base());
    // Checked before any event is handled, so this state comes from the constructor and not from
    // the status answer. The label keeps the spelling of the settings, trimmed, although the
    // record says "Ana".
    EXPECT_EQ(d->_token, "tok-A1");
    EXPECT_EQ(d->lbl_acc->text(), "Sesión iniciada como ANA.");
    EXPECT_FALSE(d->ed_pw->isEnabled());
    EXPECT_FALSE(d->btn_login->isEnabled());
    EXPECT_TRUE(d->btn_logout->isEnabled());
    EXPECT_TRUE(d->btn_pub->isEnabled());
    EXPECT_EQ(d->lbl_terms->text(), QString::fromStdString("Al publicar aceptas las <a href=\"" + svc.base() +
                                                           "/condiciones.php\">condiciones</a>. Puedes eliminar tus "
                                                           "imágenes cuando quieras desde la web."));
    ASSERT_TRUE(settled(d));

    // A record of another base is not this service's session.
    host->session = CommunitySession{"https://otra.example", "ana", "tok-B"};
    EXPECT_FALSE(make(svc.base())->_token);
}

TEST_F(CommunityFixture, RunModal_ClosedDialogGoesOnceSettled)
{
    Service svc;
    CommunityDialog::run_modal(*host, svc.base());
    ASSERT_EQ(host->dialogs.boxes.size(), 1u);
    EXPECT_EQ(host->dialogs.boxes[0].kind, "exec");
    EXPECT_EQ(host->dialogs.boxes[0].title, "Publicar en la comunidad");
    // The one request is the status query. It may still be running when the modal call returns, so
    // the dialog has to outlive that call.
    EXPECT_EQ(host->spawned, 1);
    // The predicate delivers the deferred deletes itself, because wait_until() does not.
    ASSERT_TRUE(wait_until([&] {
        run_deferred_deletes();
        return host->window.findChildren<CommunityDialog*>().isEmpty();
    }));
}

TEST_F(CommunityFixture, Register_OpensTheSignUpPage)
{
    UrlCatcher catcher;
    // Takes over the http scheme for this application so that no browser opens. It is removed
    // before the first assertion, since a failing ASSERT returns early and would leave Qt with a
    // pointer to a destroyed catcher.
    QDesktopServices::setUrlHandler("http", &catcher, "open");
    Service svc;
    auto* d = make(svc.base());
    d->btn_reg->click();
    QDesktopServices::unsetUrlHandler("http");
    ASSERT_EQ(catcher.urls.size(), 1u);
    EXPECT_EQ(catcher.urls[0].toString().toStdString(), svc.base() + "/registro.php");
    ASSERT_TRUE(settled(d));
}

TEST_F(CommunityFixture, Restore_FromStore_OnlyWhenRememberedAndOtherUser)
{
    REQUIRE_STORE();
    const std::string base = dead_base();
    ASSERT_TRUE(keyring_set(community_key(base, "luis"), std::string("tok-L")));
    // The record names ana while the settings name Luis, so it does not apply and the token has to
    // come from the key store, found under the lowered name.
    host->session = CommunitySession{base, "ana", "tok-A1"};
    settings->setValue("comm_user", "Luis");
    auto* d = make(base);
    EXPECT_EQ(d->_token, "tok-L");
    EXPECT_EQ(d->lbl_acc->text(), "Sesión iniciada como Luis.");
    EXPECT_TRUE(d->btn_pub->isEnabled());

    // The token is still in the store, but with remembering switched off it must not be used.
    settings->setValue("comm_remember", false);
    auto* off = make(base);
    EXPECT_FALSE(off->_token);
    EXPECT_FALSE(off->btn_pub->isEnabled());
    EXPECT_TRUE(off->ed_pw->isEnabled());
    EXPECT_EQ(off->lbl_acc->text(), "Inicia sesión con tu usuario y contraseña. Si aún no tienes cuenta, créala en "
                                    "la web (es gratuito).");
    ASSERT_TRUE(settled(d));
    ASSERT_TRUE(settled(off));
}

// Only an answer with "ok" true and "uploads_enabled" false or 0 blocks publishing. Unusable
// answers show a line but leave the button on, and a message is shown only along with disabled
// uploads. The last row is valid JSON but not an object, so it counts as unexpected.
TEST_F(CommunityFixture, Status_Table)
{
    const QString off = "Las subidas están desactivadas temporalmente en el servidor.";
    struct Case {
        int status;
        std::string body;
        QString line;
        bool publish;
    };
    const Case cases[] = {
        {200, R"({"ok": true, "uploads_enabled": false, "message": "Mantenimiento <b>1</b>"})",
         off + " Mantenimiento <b>1</b>", false},
        {200, R"({"ok": true, "uploads_enabled": 0, "message": ""})", off, false},
        {200, R"({"ok": true, "message": "Todo bien"})", "", true},
        {200, R"({"ok": true, "uploads_enabled": true, "message": "Todo bien"})", "", true},
        {200, R"({"uploads_enabled": false})", "El servidor no responde como una comunidad Tarvoline.", true},
        {200, R"([1, 2])", "El servidor ha respondido algo inesperado (HTTP 200). ¿Es correcta la dirección?", true},
        {500, R"("roto")", "El servidor ha respondido algo inesperado (HTTP 500). ¿Es correcta la dirección?", true},
    };
    for (const auto& c : cases) {
        Service svc;
        svc.answer("status", c.status, c.body);
        auto* d = signed_in(svc.base());
        ASSERT_TRUE(settled(d)) << c.body;
        EXPECT_EQ(d->lbl_srv->text(), c.line) << c.body;
        // Plain text, so that markup in the server's message appears as typed and is not rendered.
        EXPECT_EQ(d->lbl_srv->textFormat(), Qt::PlainText);
        EXPECT_EQ(d->btn_pub->isEnabled(), c.publish) << c.body;
    }
    auto* d = signed_in(dead_base());
    ASSERT_TRUE(settled(d));
    EXPECT_TRUE(d->lbl_srv->text().startsWith("No se puede conectar con el servidor (")) << d->lbl_srv->text().toStdString();
    EXPECT_TRUE(d->btn_pub->isEnabled());
    // One host serves the whole test: seven table rows and the dialog without a server make 8
    // status requests.
    EXPECT_EQ(host->spawned, 8);  // every request on the window's threads
}

TEST_F(CommunityFixture, NoServer_OneErrorLineReplacedOnEveryAttempt)
{
    auto* d = make(dead_base());
    ASSERT_TRUE(settled(d));
    // Looks through all the labels of the dialog, because both the status line and the result line
    // can carry this error. A failed sign-in must replace the earlier one and not add a second.
    const auto error_lines = [d] {
        QStringList lines;
        for (const QLabel* l : d->findChildren<QLabel*>())
            if (l->text().contains("No se puede conectar"))
                lines << l->text();
        return lines;
    };
    ASSERT_EQ(error_lines().size(), 1);
    EXPECT_TRUE(error_lines()[0].startsWith(
        "No se puede conectar con el servidor (el servidor no responde o rechaza la conexión). Detalle: "))
        << error_lines()[0].toStdString();
    d->ed_user->setText("ana");
    d->ed_pw->setText("x");
    for (int attempt = 0; attempt < 3; ++attempt) {
        d->_login();
        ASSERT_TRUE(settled(d));
        const QStringList lines = error_lines();
        ASSERT_EQ(lines.size(), 1) << lines.join(" | ").toStdString();
        EXPECT_EQ(lines[0].count("No se puede conectar"), 1) << lines[0].toStdString();
    }
}

TEST_F(CommunityFixture, Login_Remembered_StoresOnlyTheToken)
{
    REQUIRE_STORE();
    Service svc;
    svc.answer("login", 200,
               R"({"ok": true, "token": "T-123", "username": "Ana", "name": "Ana <i>R</i>", "blocked": true})", 200);
    auto* d = make(svc.base());
    d->ed_user->setText("  ana ");
    // The blanks belong to the password and must be sent as typed, while those around the user
    // name are trimmed.
    d->ed_pw->setText(" pw secreta ");
    d->_login();
    EXPECT_EQ(d->lbl_res->text(), "Iniciando sesión…");
    // The dialog is never shown here, so isVisible() would be false in any case. isVisibleTo()
    // tells whether the bar would be visible if the dialog were.
    EXPECT_TRUE(d->pb->isVisibleTo(d));
    EXPECT_FALSE(d->btn_login->isEnabled());
    ASSERT_TRUE(settled(d));
    EXPECT_FALSE(d->pb->isVisibleTo(d));

    const auto logins = svc.of("login");
    ASSERT_EQ(logins.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> sent = {{"username", "ana"}, {"password", " pw secreta "}};
    EXPECT_EQ(fields_of(logins[0]), sent);

    EXPECT_EQ(d->_token, "T-123");
    EXPECT_EQ(d->ed_pw->text(), "");
    // The server's spelling of the name replaces the typed one, in the field as well as in the
    // settings and the session record.
    EXPECT_EQ(d->ed_user->text(), "Ana");
    EXPECT_EQ(settings->value("comm_user").toString(), "Ana");
    EXPECT_TRUE(settings->value("comm_remember").toBool());
    EXPECT_EQ(host->session, (CommunitySession{svc.base(), "Ana", "T-123"}));
    EXPECT_EQ(keyring_get(community_key(svc.base(), "ana")), "T-123");
    // The result label renders rich text, so the server's text has to be escaped. A blocked
    // account is announced, but the user is signed in all the same.
    EXPECT_EQ(d->lbl_res->text(), "Hola, Ana &lt;i&gt;R&lt;/i&gt;. Tu cuenta tiene las subidas bloqueadas.");
    EXPECT_EQ(d->lbl_acc->text(), "Sesión iniciada como Ana.");
    EXPECT_TRUE(d->btn_pub->isEnabled());
    EXPECT_FALSE(d->btn_login->isEnabled());
    EXPECT_FALSE(d->ed_pw->isEnabled());
}

TEST_F(CommunityFixture, Login_NotRemembered_StoreUntouched)
{
    REQUIRE_STORE();
    Service svc;
    svc.answer("login", 200, R"({"ok": true, "token": "T-9"})");
    // An older token for the same user. Signing in without remembering must neither overwrite nor
    // delete it.
    ASSERT_TRUE(keyring_set(community_key(svc.base(), "luis"), std::string("viejo")));
    auto* d = make(svc.base());
    d->chk_rem->setChecked(false);
    d->ed_user->setText("Luis");
    d->ed_pw->setText("x");
    // Enter in the password field signs in like the button.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(d->ed_pw, &press);
    ASSERT_TRUE(settled(d));
    // Exactly one request: Enter must not also press a default button and sign in twice.
    ASSERT_EQ(svc.of("login").size(), 1u);
    EXPECT_EQ(d->_token, "T-9");
    // The answer carries neither "name" nor "username", so the typed name is used for both.
    EXPECT_EQ(d->lbl_res->text(), "Hola, Luis.");
    EXPECT_EQ(d->ed_user->text(), "Luis");
    EXPECT_FALSE(settings->value("comm_remember").toBool());
    EXPECT_EQ(keyring_get(community_key(svc.base(), "luis")), "viejo");
}

// A sign-in counts only with "ok" true and a token that is not empty, whatever the HTTP status
// says. Server messages are escaped for the result label, and the password stays so that the user
// can correct it.
TEST_F(CommunityFixture, Login_Failures_KeepPasswordAndStaySignedOut)
{
    struct Case {
        int status;
        std::string body;
        QString shown;
    };
    const Case cases[] = {
        {401, R"({"ok": false, "message": "Contraseña <b>incorrecta</b>"})", "Contraseña &lt;b&gt;incorrecta&lt;/b&gt;"},
        {200, R"({"ok": false})", "No se ha podido iniciar sesión."},
        {200, R"({"ok": true, "username": "ana"})", "No se ha podido iniciar sesión."},
        {200, R"({"ok": true, "token": ""})", "No se ha podido iniciar sesión."},
        {404, "<html>", "El servidor ha respondido algo inesperado (HTTP 404). ¿Es correcta la dirección?"},
    };
    for (const auto& c : cases) {
        Service svc;
        svc.answer("login", c.status, c.body);
        auto* d = make(svc.base());
        d->ed_user->setText("ana");
        d->ed_pw->setText("mala");
        d->btn_login->click();
        ASSERT_TRUE(settled(d));
        EXPECT_EQ(d->lbl_res->text(), c.shown) << c.body;
        EXPECT_EQ(d->ed_pw->text(), "mala");
        EXPECT_FALSE(d->_token && !d->_token->empty());
        // The host and the settings are shared by all rows, so a session or user name written by
        // one failed attempt would also show up in later ones.
        EXPECT_FALSE(host->session);
        EXPECT_FALSE(settings->contains("comm_user"));
        EXPECT_TRUE(d->btn_login->isEnabled());
    }

    auto* d = make(dead_base());
    // A name of blanks counts as empty. The box count of 1 below also shows that none of the
    // table's failures opened a box.
    d->ed_user->setText("   ");
    d->ed_pw->setText("x");
    d->_login();
    ASSERT_EQ(host->dialogs.boxes.size(), 1u);
    EXPECT_EQ(host->dialogs.boxes[0].title, "Faltan datos");
    EXPECT_EQ(host->dialogs.boxes[0].text, "Indica el usuario y la contraseña.");
    EXPECT_FALSE(d->_busy);
    d->ed_user->setText("ana");
    d->_login();
    ASSERT_TRUE(settled(d));
    EXPECT_TRUE(d->lbl_res->text().startsWith("No se puede conectar con el servidor ("));
}

TEST_F(CommunityFixture, Logout_Offline_DeletesBothKeys)
{
    REQUIRE_STORE();
    const std::string base = dead_base();
    ASSERT_TRUE(keyring_set(community_key(base, "ana"), std::string("tok-A1")));
    ASSERT_TRUE(keyring_set(community_key(base, "luis"), std::string("tok-L")));
    // Signing out must clear the store even when remembering is off, since the tokens may date
    // from earlier.
    settings->setValue("comm_remember", false);
    auto* d = signed_in(base);
    // Now the signed-in user and the typed one differ, and the keys of both have to go.
    d->ed_user->setText("Luis");  // edited after signing in
    d->_logout();
    // Checked straight after the call: signing out takes effect locally without waiting for the
    // server, which cannot be reached here.
    EXPECT_EQ(d->lbl_res->text(), "Sesión cerrada.");
    EXPECT_FALSE(d->_token);
    EXPECT_FALSE(host->session);
    EXPECT_EQ(keyring_get(community_key(base, "ana")), std::nullopt);
    EXPECT_EQ(keyring_get(community_key(base, "luis")), std::nullopt);
    EXPECT_TRUE(d->btn_login->isEnabled());
    EXPECT_FALSE(d->btn_logout->isEnabled());
    EXPECT_FALSE(d->btn_pub->isEnabled());
    // The user name is kept; only the token and the session are forgotten.
    EXPECT_EQ(settings->value("comm_user").toString(), "ana");
    ASSERT_TRUE(settled(d));
}

TEST_F(CommunityFixture, Logout_TellsTheServer)
{
    Service svc;
    svc.answer("logout", 200, R"({"ok": true})");
    auto* d = signed_in(svc.base());
    d->_logout();
    // Waits for the request to arrive at the server, because the dialog's own state already
    // changes before that.
    ASSERT_TRUE(wait_until([&] { return svc.of("logout").size() == 1; }));
    const std::vector<std::pair<std::string, std::string>> sent = {{"token", "tok-A1"}};
    EXPECT_EQ(fields_of(svc.of("logout")[0]), sent);
}

// The telescope comes from the annotation's equipment, then from the source file, unless that
// holds just the word TELESCOPE. The camera comes from the source file, then from the stored
// choice. A count of zero or an exception turns the checkbox off.
TEST_F(CommunityFixture, Prefill_Table)
{
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> set;
        QString tel, cam, loc, wolf_text;
        bool wolf_on;
    };
    settings->setValue("comm_camera", " ASI 290 ");
    const Case cases[] = {
        {"equipment wins", [](FakeHost&) {}, "Lunt 60 / Ha", "ZWO 174MM", "Morvane", "23", true},
        {"source telescope",
         [](FakeHost& h) {
             h.equipment = "  ";
             h.instrument = "";
         },
         "Refractor 80", "ASI 290", "Morvane", "23", true},
        {"placeholder telescope",
         [](FakeHost& h) {
             h.equipment = "";
             h.telescope = " TELESCOPE ";
         },
         "", "ZWO 174MM", "Morvane", "23", true},
        {"no source, no regions",
         [](FakeHost& h) {
             h.equipment = "";
             h.telescope = "";
             h.instrument = "";
             h.wolf = 0;
         },
         "", "ASI 290", "Morvane", "no hay anotaciones", false},
        {"scene unreadable", [](FakeHost& h) { h.wolf_throws = true; }, "Lunt 60 / Ha", "ZWO 174MM", "Morvane",
         "no hay anotaciones", false},
    };
    for (const auto& c : cases) {
        // Each row gets its own host, whose window takes the dialog with it at the end of the row.
        // The empty base means that no request is started.
        FakeHost h(*settings);
        c.set(h);
        auto* d = new CommunityDialog(h, "");
        EXPECT_EQ(d->ed_tel->text(), c.tel) << c.name;
        EXPECT_EQ(d->ed_cam->text(), c.cam) << c.name;
        EXPECT_EQ(d->ed_loc->text(), c.loc) << c.name;
        EXPECT_EQ(d->chk_wolf->text(), c.wolf_text) << c.name;
        EXPECT_EQ(d->chk_wolf->isEnabled(), c.wolf_on) << c.name;
        EXPECT_EQ(d->chk_wolf->isChecked(), c.wolf_on) << c.name;
        EXPECT_EQ(d->dt->dateTime().toString("yyyy-MM-dd HH:mm:ss"), "2026-05-04 10:31:00") << c.name;
        EXPECT_EQ(d->dt->displayFormat(), "yyyy-MM-dd HH:mm");
    }
    // A date that throws, a 30 February and a 25 o'clock all fall back to the current UTC time.
    for (int bad = 0; bad < 3; ++bad) {
        FakeHost h(*settings);
        if (bad == 0)
            h.date_throws = true;
        else if (bad == 1)
            h.date = QDate(2026, 2, 30);
        else
            h.time = QTime(25, 0);
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        auto* d = new CommunityDialog(h, "");
        const QDateTime got = d->dt->dateTime();
        // One second of slack on either side. The fallback must therefore be close to the second,
        // unlike the annotated time, whose seconds are cut to zero.
        EXPECT_GE(got, before) << bad;
        EXPECT_LE(got, QDateTime::currentDateTimeUtc().addSecs(1)) << bad;
    }
}

TEST_F(CommunityFixture, Publish_FieldsFileLinkClipboardStatus)
{
    Service svc;
    // The 300 ms delay keeps the upload in flight during the checks that follow _publish().
    svc.answer("upload", 200, R"({"ok": true, "url": "https://g.example/i/9?a=1&b=2"})", 300);
    // Larger than what gets uploaded: 4800×2400 is halved to 2400×1200, which both the progress
    // text and the decoded image must show.
    host->processed = FakeHost::gradient(4800, 2400, 3);
    auto* d = signed_in(svc.base());
    ASSERT_TRUE(settled(d));
    d->cb_wave->setCurrentIndex(2);
    d->ed_tel->setText(" Lunt ");
    d->ed_cam->setText(" Cam X ");
    d->ed_note->setText("  Fácula grande ");
    // A known value, so that the later check proves the link was copied.
    QApplication::clipboard()->setText("antes");

    d->_publish();
    EXPECT_FALSE(QApplication::overrideCursor());
    EXPECT_TRUE(d->lbl_res->text().startsWith("Subiendo 2400×1200 px (")) << d->lbl_res->text().toStdString();
    EXPECT_TRUE(d->lbl_res->text().endsWith(")…"));
    EXPECT_FALSE(d->btn_pub->isEnabled());
    EXPECT_FALSE(d->btn_login->isEnabled());
    EXPECT_TRUE(d->btn_logout->isEnabled());
    EXPECT_TRUE(d->pb->isVisibleTo(d));
    // The choices are stored when the upload starts, not when it succeeds.
    EXPECT_EQ(settings->value("comm_wave").toInt(), 2);
    EXPECT_EQ(settings->value("comm_what").toInt(), 0);
    EXPECT_EQ(settings->value("comm_camera").toString(), "Cam X");
    // The upload is still running, yet the temporary image is already gone, so the request must
    // work from bytes held in memory.
    EXPECT_TRUE(temp_files().empty());
    ASSERT_TRUE(settled(d));

    const auto ups = svc.of("upload");
    ASSERT_EQ(ups.size(), 1u);
    // The order is part of the check. The time carries zero seconds, the third wavelength is sent
    // as "cak", and the number is the last field because it is optional.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"token", "tok-A1"},   {"obs_utc", "2026-05-04 10:31:00"}, {"wavelength", "cak"},
        {"telescope", "Lunt"}, {"camera", "Cam X"},                {"location", "Morvane"},
        {"note", "Fácula grande"}, {"app_version", "1.9.0"},       {"wolf", "23"},
    };
    EXPECT_EQ(fields_of(ups[0]), want);
    const auto parts = parts_of(ups[0]);
    ASSERT_EQ(parts.size(), want.size() + 1);
    const Part& img = parts.back();
    EXPECT_EQ(img.name, "image");
    EXPECT_EQ(img.filename, "sol.jpg");
    EXPECT_EQ(img.content_type, "image/jpeg");
    // Decoding the received bytes shows that the image arrived whole and in the reduced size,
    // which the headers alone would not.
    const cv::Mat decoded = cv::imdecode(std::vector<uchar>(img.value.begin(), img.value.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.cols, 2400);
    EXPECT_EQ(decoded.rows, 1200);

    // In the label the ampersand is escaped for HTML; the clipboard gets the link as the server
    // sent it.
    EXPECT_EQ(d->lbl_res->text(),
              "¡Imagen publicada! <a href=\"https://g.example/i/9?a=1&amp;b=2\">Verla en la comunidad</a>");
    EXPECT_EQ(QApplication::clipboard()->text(), "https://g.example/i/9?a=1&b=2");
    ASSERT_EQ(host->statuses.size(), 1u);
    EXPECT_EQ(host->statuses[0], "Publicada en la comunidad · enlace copiado al portapapeles");
    EXPECT_TRUE(d->btn_pub->isEnabled());
    EXPECT_TRUE(temp_files().empty());

    // Unchecked Wolf number, no usable link: nothing copied.
    host->processed = FakeHost::gradient(64, 48, 1);
    // The second literal needs its own delimiter j, because its body contains a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    for (const char* body : {R"({"ok": true, "replaced": true})", R"j({"ok": true, "url": "javascript:alert(1)"})j",
                             R"({"ok": true, "url": "file:///etc/passwd"})"}) {
        svc.answer("upload", 200, body);
        d->chk_wolf->setChecked(false);
        d->_publish();
        ASSERT_TRUE(settled(d));
        // With the box unchecked the number is not sent at all, so app_version becomes the last
        // field.
        EXPECT_EQ(fields_of(svc.of("upload").back()).back().first, "app_version");
        EXPECT_EQ(d->lbl_res->text(), std::string(body).find("replaced") != std::string::npos ? "Imagen actualizada"
                                                                                                : "¡Imagen publicada!");
        // The clipboard still holds the link of the first upload, so an unusable link neither
        // overwrites nor empties it.
        EXPECT_EQ(QApplication::clipboard()->text(), "https://g.example/i/9?a=1&b=2");
        EXPECT_EQ(host->statuses.back(), "Publicada en la comunidad");
    }
    EXPECT_TRUE(temp_files().empty());
}

// Only status 401 together with the error "auth" ends the session; either one alone does not.
// Disabled uploads switch the button off, while a blocked user may try again. Both of these also
// fill the service line, which is plain text and so shows the message unescaped.
TEST_F(CommunityFixture, Publish_Refusals)
{
    REQUIRE_STORE();
    struct Case {
        int status;
        std::string body;
        bool forgets;
        bool publish_after;
        QString res, srv;
    };
    const Case cases[] = {
        {401, R"({"ok": false, "error": "auth", "message": "Sesión caducada"})", true, false, "Sesión caducada", ""},
        {401, R"({"ok": false, "error": "other"})", false, true, "No se ha podido publicar la imagen.", ""},
        {403, R"({"ok": false, "error": "auth"})", false, true, "No se ha podido publicar la imagen.", ""},
        {403, R"({"ok": false, "error": "uploads_disabled", "message": "Cerrado <hoy>"})", false, false,
         "Cerrado &lt;hoy&gt;", "Cerrado <hoy>"},
        {403, R"({"ok": false, "error": "user_blocked", "message": "Bloqueada"})", false, true, "Bloqueada",
         "Bloqueada"},
        {200, R"({"ok": false})", false, true, "No se ha podido publicar la imagen.", ""},
    };
    for (const auto& c : cases) {
        Service svc;
        svc.answer("upload", c.status, c.body);
        // Keys include the base, and each row has a new server, so the tokens are stored again for
        // every row.
        ASSERT_TRUE(keyring_set(community_key(svc.base(), "ana"), std::string("tok-A1")));
        ASSERT_TRUE(keyring_set(community_key(svc.base(), "luis"), std::string("tok-L")));
        auto* d = signed_in(svc.base());
        ASSERT_TRUE(settled(d));
        // A different name in the field, so that a forgotten session has to clear the keys of both
        // the signed-in and the typed user.
        d->ed_user->setText("luis");
        d->_publish();
        ASSERT_TRUE(settled(d)) << c.body;
        EXPECT_EQ(d->lbl_res->text(), c.res) << c.body;
        EXPECT_EQ(d->lbl_srv->text(), c.srv) << c.body;
        EXPECT_EQ(d->btn_pub->isEnabled(), c.publish_after) << c.body;
        EXPECT_EQ(!d->_token, c.forgets) << c.body;
        EXPECT_EQ(!host->session, c.forgets) << c.body;
        EXPECT_EQ(!keyring_get(community_key(svc.base(), "ana")), c.forgets) << c.body;
        EXPECT_EQ(!keyring_get(community_key(svc.base(), "luis")), c.forgets) << c.body;
        EXPECT_TRUE(host->statuses.empty());
        EXPECT_TRUE(temp_files().empty());
    }

    // Failing to connect says nothing about the token, so the session is kept. The upload starts
    // without waiting for the status query, and settled() then waits for both.
    auto* d = signed_in(dead_base());
    d->_publish();
    ASSERT_TRUE(settled(d));
    EXPECT_TRUE(d->lbl_res->text().startsWith("No se puede conectar con el servidor ("));
    EXPECT_EQ(d->_token, "tok-A1");
    EXPECT_TRUE(host->session);
}

TEST_F(CommunityFixture, Publish_NoImage_SilentOrBoxes)
{
    const std::string base = dead_base();
    auto* d = signed_in(base);
    ASSERT_TRUE(settled(d));
    // Taken once the status query is over, so the comparison at the end shows that none of these
    // attempts started an upload.
    const int spawned = host->spawned;

    host->stack = false;
    d->_publish();
    ASSERT_EQ(host->dialogs.boxes.size(), 1u);
    EXPECT_EQ(host->dialogs.boxes[0].title, "Nada que subir");
    EXPECT_EQ(host->dialogs.boxes[0].text, "Aún no hay ninguna imagen.");
    EXPECT_FALSE(host->dialogs.boxes[0].cursor_set);
    // The stack is checked before any image is requested, so the work of producing one is avoided.
    EXPECT_EQ(host->processed_calls, 0);
    host->stack = true;

    // Three attempts end without a box: annotations that cannot be synchronised, an empty
    // annotated image and an empty processed one. The box count stays at 1 throughout.
    d->cb_what->setCurrentIndex(1);
    host->sync_ok = false;
    d->_publish();
    host->sync_ok = true;
    host->annotated = cv::Mat();
    d->_publish();
    d->cb_what->setCurrentIndex(0);
    host->processed = cv::Mat();
    d->_publish();
    EXPECT_EQ(host->dialogs.boxes.size(), 1u);
    EXPECT_FALSE(QApplication::overrideCursor());

    // An image the encoder refuses: the box, under the wait cursor, and no file left.
    host->processed = FakeHost::gradient(40, 30, 2);
    d->_publish();
    ASSERT_EQ(host->dialogs.boxes.size(), 2u);
    EXPECT_EQ(host->dialogs.boxes[1].kind, "critical");
    EXPECT_EQ(host->dialogs.boxes[1].title, "Error");
    EXPECT_TRUE(host->dialogs.boxes[1].text.startsWith("No se ha podido preparar la imagen: "));
    EXPECT_TRUE(host->dialogs.boxes[1].cursor_set);
    EXPECT_FALSE(QApplication::overrideCursor());
    EXPECT_TRUE(temp_files().empty());
    // The choices are stored only once an image is ready to be sent, so failed attempts leave the
    // settings alone.
    EXPECT_FALSE(settings->contains("comm_camera"));
    EXPECT_FALSE(d->_busy);
    EXPECT_EQ(host->spawned, spawned);
}

TEST_F(CommunityFixture, Lifetime_ResultAfterClose_DeliveredThenDeleted)
{
    Service svc;
    svc.answer("upload", 200, R"({"ok": true, "url": "https://g.example/i/late"})", 500);
    auto* d = signed_in(svc.base());
    QPointer<CommunityDialog> p(d);
    ASSERT_TRUE(settled(d));
    d->show();
    d->_publish();
    // Closed while the upload is running. The deferred deletes are delivered next, yet the dialog
    // must survive them until its result has been handled.
    d->reject();
    run_deferred_deletes();
    ASSERT_FALSE(p.isNull());
    EXPECT_FALSE(d->isVisible());
    // Waits for the status text and not for pending(), as the result must reach the main window
    // even though the dialog is closed.
    ASSERT_TRUE(wait_until([&] { return !host->statuses.empty(); }));
    EXPECT_EQ(QApplication::clipboard()->text(), "https://g.example/i/late");
    run_deferred_deletes();
    EXPECT_TRUE(p.isNull());

    // Closed with a sign-in on its way, the dialog goes; the window it
    // belonged to still outlives the late result.
    svc.answer("login", 200, R"({"ok": true, "token": "T"})", 300);
    auto* e = make(svc.base());
    QPointer<CommunityDialog> q(e);
    e->ed_user->setText("ana");
    e->ed_pw->setText("x");
    e->_login();
    e->accept();
    ASSERT_TRUE(wait_until([&] {
        run_deferred_deletes();
        return q.isNull();
    }));
    // The record from the first half held tok-A1, so the token T can only have come from the late
    // answer.
    EXPECT_EQ(host->session, (CommunitySession{svc.base(), "ana", "T"}));
}

TEST_F(CommunityFixture, Lifetime_WindowGoneFirst_NoCrash)
{
    Service svc;
    // The delay makes sure that the status request is still running when the dialog is deleted.
    svc.answer("status", 200, R"({"ok": true})", 300);
    QPointer<CommunityDialog> p(make(svc.base()));
    delete p.data();  // the window takes its children with it
    EXPECT_TRUE(p.isNull());
    host.reset();  // joins the status thread, whose result reaches only the bridge
    // Delivers whatever the joined thread has posted. Nothing in it may reach the deleted dialog.
    QApplication::processEvents();
    run_deferred_deletes();
}

TEST_F(CommunityFixture, Secrets_NeverInSettingsStderrOrBoxes)
{
    const std::string password = "Pw-comunidad-7731";
    const std::string token = "Tk-comunidad-5519";
    Service svc;
    svc.answer("login", 200, R"({"ok": true, "token": ")" + token + R"("})");
    // Refusing the token sends the run through the path that forgets a session as well, where a
    // message could carry the token.
    svc.answer("upload", 401, R"({"ok": false, "error": "auth"})");

    const std::string err_path = tmp.path() + "/stderr.txt";
    // Flushed before the switch, and again before switching back, so that buffered text ends up on
    // the right side.
    std::fflush(stderr);
    // Redirects the file descriptor and not just the C++ stream, so output from Qt and other
    // libraries is caught too. The duplicate is kept to restore stderr afterwards.
    const int saved = ::dup(2);
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    {
        auto* d = make(svc.base());
        d->ed_user->setText("ana");
        d->ed_pw->setText(QString::fromStdString(password));
        d->_login();
        ASSERT_TRUE(settled(d));
        ASSERT_EQ(d->_token, token);
        d->_publish();
        ASSERT_TRUE(settled(d));
        d->_logout();
        d->accept();
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    const std::string err = read_text(err_path);
    const std::string ini = settings_text();
    for (const std::string& secret : {password, token}) {
        EXPECT_EQ(err.find(secret), std::string::npos);
        EXPECT_EQ(ini.find(secret), std::string::npos);
        for (const auto& b : host->dialogs.boxes)
            EXPECT_FALSE(b.text.contains(QString::fromStdString(secret)));
    }
    // Shows that the settings text was really written and read; searching an empty text for the
    // secrets would prove nothing.
    EXPECT_NE(ini.find("comm_user"), std::string::npos);
}

#include "test_community_dialog.moc"
