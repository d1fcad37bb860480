// Publishing from the save page against the test OpenSSH server.
#include "actions_fixture.h"
#include "stack_fixture.h"

#include "annotation/annotator_page.h"
#include "core/atomic_file.h"
#include "publishing/observation_log.h"
#include "tests/publishing/servers.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

using namespace brennic;
using namespace brennic::testing;
using mainwindow::MainWindow;
namespace fs = std::filesystem;

namespace {

// The test's own temporary folder (TMPDIR), so parallel tests do not mix.
std::vector<std::string> temp_images()
{
    // QDir::tempPath() reads TMPDIR at the time of the call, so this follows the folder set by
    // SetUp. The folder must exist, because directory_iterator throws otherwise.
    std::vector<std::string> out;
    // rfind with start position 0 can match at the very beginning of the name and nowhere else, so
    // it works as a "starts with" test.
    for (const auto& e : fs::directory_iterator(QDir::tempPath().toStdString()))
        if (e.path().filename().string().rfind("brennic_sftp_", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// Fixture for publishing through a real window to a server whose folders are also reachable as
// local paths. That is why the tests can plant and inspect remote files with plain filesystem
// calls. Everything written locally stays under tmp.
struct PublishTest : ActionFixture {
    // The server is shared between tests, so they are kept apart by their own remote folder, base,
    // and not by a fresh server.
    SshServer& srv = SshServer::shared();
    TempFolder tmp;
    std::string base;

    void SetUp() override
    {
        ActionFixture::SetUp();
        REQUIRE_SERVER(srv);
        // Never the user's own credential store.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp.path() + "/no-bus").c_str(), 1);
        fs::create_directories(tmp.path() + "/tmp");
        // The value is copied into a string because the pointer from getenv may not survive the
        // setenv below. An empty optional means TMPDIR was not set at all, which TearDown must
        // tell apart from a set value.
        old_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", (tmp.path() + "/tmp").c_str(), 1);
        // The running test's name goes into the remote folder, as in
        // "win_Publish_ChangedHostKeyFails". Whatever an earlier run left there is removed first,
        // since several tests check that the folder is empty or holds exactly one file.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base = srv.home() + "/win_" + info->name();
        fs::remove_all(base);
        fs::create_directories(base);
        // The folder is created by the test process, so it is handed to the server after it
        // exists. Tests that add files to it later call give() again for the same reason.
        srv.give(base);
    }
    void TearDown() override
    {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // A variable that was unset before must be unset again; setting it to an empty text would
        // be a different state for the tests that follow.
        if (old_tmpdir)
            ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::optional<std::string> old_tmpdir;

    // A window configured for the server, with a processed stack.
    MainWindow& ready(const QString& url = QStringLiteral("https://sol.example/obs"), bool good_key = true)
    {
        // The connection settings are written again on every call, so a loop that calls ready()
        // once per case does not inherit the key or login method changed by the case before.
        MainWindow& win = make_actions();
        QSettings& s = win.settings;
        s.setValue(QStringLiteral("sftp_host"), QStringLiteral("127.0.0.1"));
        s.setValue(QStringLiteral("sftp_port"), srv.port());
        s.setValue(QStringLiteral("sftp_user"), QString::fromStdString(srv.user()));
        s.setValue(QStringLiteral("sftp_auth"), QStringLiteral("key"));
        s.setValue(QStringLiteral("sftp_key"), QString::fromStdString(srv.key("ed25519")));
        s.setValue(QStringLiteral("sftp_dir"), QString::fromStdString(base));
        s.setValue(QStringLiteral("sftp_url"), url);
        // With good_key false the window remembers another fingerprint than the one the server
        // shows, which makes it look like a changed host key.
        s.setValue(QStringLiteral("sftp_hostkey"),
                   QString::fromStdString(good_key ? srv.fingerprint() : srv.other_fingerprint()));
        // The values above went straight into the settings and not through the page's controls, so
        // the page is refreshed by hand before a test looks at its button.
        win._update_sftp_ui();
        win._set_stack(disc_image(128, 128, 64, 64, 40));
        // Setting a stack starts a processing job. Publishing before it ends would race with that
        // job, so the event loop runs until it is done.
        EXPECT_TRUE(pump_until([&] { return !win.proc._job_running; }));
        // Both lists start at their first entry. For the content, entry 1 is the annotated image;
        // for the format, entry 0 gives ".jpg" and entry 1 gives ".png", as the uploaded names
        // below show.
        win.save.sftp_what_cb->setCurrentIndex(0);
        win.save.sftp_fmt_cb->setCurrentIndex(0);
        return win;
    }
    static bool finish(MainWindow& win, const std::function<bool()>& more = [] { return true; })
    {
        // Waits up to 30 seconds for the transfer to end and for the caller's extra condition. The
        // extra condition is for results such as a message box or the last status text, so that a
        // test does not look for them too early.
        return pump_until([&] { return !win._sftp_busy && more(); }, std::chrono::milliseconds(30000));
    }
};

TEST_F(PublishTest, Publish_FileLinkStatusAndLogRow)
{
    MainWindow& win = ready();
    EXPECT_TRUE(win.save.btn_sftp->isEnabled());
    // The typed name is cleaned before use: outer spaces go, the inner space becomes "_", and the
    // parentheses and the Greek letter disappear. The typed ".png" is dropped too, because the
    // format list decides the extension, so the result is "Mi_Sol_H.jpg".
    win.save.sftp_name_ed->setText(QStringLiteral("  Mi Sol (Hα).png "));
    const int ver = win.work._params_ver;
    win.sftp_publish();
    // Refusals are reported before sftp_publish() returns, so they can be checked at once. The
    // text after << is evaluated only when the assertion fails, so [0] is not reached on an empty
    // list.
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    // These checks come before any event is pumped: the busy flag, the disabled button and the
    // first status text must be in place when the call returns, or a second click could start
    // another upload.
    EXPECT_TRUE(win._sftp_busy);
    EXPECT_FALSE(win.save.btn_sftp->isEnabled());
    EXPECT_TRUE(win.frame.status_lbl->text().startsWith(QStringLiteral("Subiendo Mi_Sol_H.jpg (")));
    EXPECT_TRUE(win.frame.status_lbl->text().endsWith(QStringLiteral(" KB) por SFTP…")));
    // The log is updated after the image, so the wait also asks for the status text that mentions
    // it.
    ASSERT_TRUE(finish(win, [&] { return win.frame.status_lbl->text().contains(QStringLiteral("registro")); }));
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    EXPECT_TRUE(fs::exists(base + "/Mi_Sol_H.jpg"));
    // The link is the public address, a slash and the cleaned file name, not the name as typed.
    const QString link = QStringLiteral("https://sol.example/obs/Mi_Sol_H.jpg");
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    EXPECT_EQ(win.save.sftp_link->text(), link);
    EXPECT_FALSE(win.save.link_box->isHidden());
    EXPECT_TRUE(win.save.btn_link_copy->isEnabled());
    EXPECT_EQ(win.frame.status_lbl->text(),
              QStringLiteral("Subido por SFTP: Mi_Sol_H.jpg · enlace copiado al portapapeles · registro actualizado"));
    const std::string csv = read_text(base + "/" + publishing::LOG_NAME);
    // The leading line break shows that the row starts a line of its own below an earlier one. The
    // first two fields are the name without extension and the file name, separated by semicolons.
    EXPECT_NE(csv.find("\nMi_Sol_H;Mi_Sol_H.jpg;"), std::string::npos) << csv;
    EXPECT_NE(csv.find(link.toStdString()), std::string::npos);
    EXPECT_EQ(win.work._saved_ver, ver);
    EXPECT_TRUE(win.save.btn_sftp->isEnabled());
    EXPECT_TRUE(temp_images().empty());
}

TEST_F(PublishTest, Publish_NoUrlNoLogAndProcessingChangedMeanwhile)
{
    // No public address is configured, so the upload must succeed without producing a link.
    MainWindow& win = ready(QString());
    win.save.chk_sftp_log->setChecked(false);
    win.save.sftp_fmt_cb->setCurrentIndex(1);
    // A known text on the clipboard makes it visible whether the upload touched it.
    QApplication::clipboard()->setText(QStringLiteral("antes"));
    const int ver = win.work._params_ver;
    win.sftp_publish();
    // A slider moved while the upload runs.
    ++win.work._params_ver;
    ASSERT_TRUE(finish(win));
    ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
    // The default name holds the minute of the upload: read it back from the
    // server folder rather than asking again, which may be a minute later.
    std::vector<std::string> uploaded;
    for (const auto& e : fs::directory_iterator(base))
        uploaded.push_back(e.path().filename().string());
    // Exactly one file also proves that no log was written, since the log would lie in this same
    // folder.
    ASSERT_EQ(uploaded.size(), 1u);
    const QString name = QString::fromStdString(uploaded[0]);
    EXPECT_TRUE(name.startsWith(QStringLiteral("informe_")) && name.endsWith(QStringLiteral(".png"))) << uploaded[0];
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("antes"));
    EXPECT_TRUE(win.save.link_box->isHidden());
    EXPECT_TRUE(win.save.sftp_link->text().isEmpty());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Subido por SFTP: ") + name +
                                                QStringLiteral(" (sin URL pública configurada, no hay enlace)"));
    // What was published is saved; the later change is not.
    EXPECT_EQ(win.work._saved_ver, ver);
    // With a starting version of 5, the upload carries 5 and the slider makes it 6. Afterwards 5
    // is marked saved and the window still counts as changed.
    EXPECT_NE(win.work._saved_ver, win.work._params_ver);
    EXPECT_TRUE(temp_images().empty());

    // Saved to disk at a later version while uploading: that stays saved.
    win.sftp_publish();
    // Continuing the example, this upload carries version 6, then the version becomes 7 and is
    // marked saved on disk. When the upload ends it must not lower the saved version from 7 back
    // to 6.
    ++win.work._params_ver;
    win.work._saved_ver = win.work._params_ver;
    ASSERT_TRUE(finish(win));
    EXPECT_EQ(win.work._saved_ver, win.work._params_ver);
}

TEST_F(PublishTest, Publish_LogLockedWarnsAndKeepsTheLink)
{
    MainWindow& win = ready();
    // A fresh lock of someone else: the merge gives up after its wait.
    write_text(base + "/" + publishing::LOG_NAME + ".lock", "x");
    srv.give(base);
    win.save.sftp_name_ed->setText(QStringLiteral("bloqueado"));
    const int ver = win.work._params_ver;
    win.sftp_publish();
    // The lock delays the end of the job, so the wait includes the warning and not just the busy
    // flag.
    ASSERT_TRUE(finish(win, [&] { return !calls("warning").empty(); }));
    ASSERT_EQ(calls("warning").size(), 1u);
    EXPECT_EQ(calls("warning")[0].title, QStringLiteral("Registro de observaciones"));
    EXPECT_TRUE(calls("warning")[0].text.startsWith(
        QStringLiteral("La imagen se ha subido, pero no se ha podido actualizar el registro:\n\n")));
    // The image itself is already on the server, so the link is copied and the version counts as
    // saved. A failed log is a warning and not an upload error.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("https://sol.example/obs/bloqueado.jpg"));
    EXPECT_EQ(win.work._saved_ver, ver);
    EXPECT_TRUE(calls("critical").empty());
}

TEST_F(PublishTest, Publish_ChangedHostKeyFails)
{
    MainWindow& win = ready(QStringLiteral("https://sol.example/obs"), false);
    const int saved = win.work._saved_ver;
    win.sftp_publish();
    // The host key can be compared only after connecting, so this failure arrives later as an
    // error box and not as a refusal from the call itself.
    ASSERT_TRUE(finish(win, [&] { return !calls("critical").empty(); }));
    ASSERT_EQ(calls("critical").size(), 1u);
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error SFTP"));
    EXPECT_FALSE(calls("critical")[0].text.isEmpty());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Ha fallado la subida por SFTP."));
    EXPECT_EQ(win.work._saved_ver, saved);
    EXPECT_TRUE(win.save.btn_sftp->isEnabled());
    // An empty folder means that the key was refused before anything was written, including a
    // partial file.
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_TRUE(temp_images().empty());
}

TEST_F(PublishTest, Refusals_EachWithItsMessageNothingUploaded)
{
    // One reason for refusing to publish. arrange() spoils a single thing in a window that is
    // otherwise ready, so the other checks pass and the expected one answers.
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> arrange;
        std::string kind;  // the one box expected, or empty for none
        QString title, text_start;
    };
    // A temporary folder that is a file: no temporary file can be made there.
    const std::string file_tmp = tmp.path() + "/not_a_folder";
    write_text(file_tmp, "x");
    const std::string missing_key = tmp.path() + "/no_key";
    // The cases cover the steps before an upload: having a stack, reading the key, getting a
    // password or passphrase, and writing the temporary image. A cancelled password prompt is the
    // user's own choice, so it is the one case that shows no box.
    const Case cases[] = {
        {"no stack", [](MainWindow& w) { w.work.stack.release(); }, "information", QStringLiteral("Nada que subir"),
         QStringLiteral("Aún no hay ninguna imagen.")},
        {"unreadable key",
         [&](MainWindow& w) { w.settings.setValue(QStringLiteral("sftp_key"), QString::fromStdString(missing_key)); },
         "critical", QStringLiteral("SFTP"), QStringLiteral("No se puede leer el archivo de clave «")},
        {"password prompt cancelled",
         [](MainWindow& w) { w.settings.setValue(QStringLiteral("sftp_auth"), QStringLiteral("password")); },
         "",
         {},
         {}},
        {"passphrase prompt answered wrongly",
         [this](MainWindow& w) {
             // The encrypted key makes the window ask for a passphrase, and the prepared answer is
             // a wrong one, so the key is readable but cannot be loaded.
             w.settings.setValue(QStringLiteral("sftp_key"), QString::fromStdString(srv.key("encrypted")));
             dlg->password = QStringLiteral("no es esta");
         },
         "critical", QStringLiteral("SFTP"), QStringLiteral("No se ha podido cargar la clave privada «")},
        {"image not prepared", [&](MainWindow&) { ::setenv("TMPDIR", file_tmp.c_str(), 1); }, "critical",
         QStringLiteral("Error"), QStringLiteral("No se ha podido preparar la imagen: ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow& win = ready();
        c.arrange(win);
        // Cleared after the window is built and spoiled, so that only dialogs from the publish
        // call are counted.
        log->clear();
        const QString status = win.frame.status_lbl->text();
        const int saved = win.work._saved_ver;
        // TMPDIR is put back right after this call. The last case points it at a file, and
        // temp_images() below needs a folder it can list.
        win.sftp_publish();
        ::setenv("TMPDIR", (tmp.path() + "/tmp").c_str(), 1);
        // Password prompts are recorded in the same log but are not message boxes, so they are
        // left out here and checked apart.
        std::vector<DialogCall> boxes;
        for (const DialogCall& d : *log)
            if (d.kind == "information" || d.kind == "critical" || d.kind == "warning")
                boxes.push_back(d);
        if (c.kind.empty()) {
            EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
            ASSERT_EQ(calls("password").size(), 1u);
            EXPECT_EQ(calls("password")[0].title, QStringLiteral("Contraseña SFTP"));
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, c.kind);
            EXPECT_EQ(boxes[0].title, c.title);
            EXPECT_TRUE(boxes[0].text.startsWith(c.text_start)) << boxes[0].text.toStdString();
        }
        // No event has been pumped since the call, so these checks show that a refusal leaves
        // nothing half started: not busy, button usable, status and saved version untouched, no
        // wait cursor left behind.
        EXPECT_FALSE(win._sftp_busy);
        EXPECT_TRUE(win.save.btn_sftp->isEnabled());
        EXPECT_EQ(win.frame.status_lbl->text(), status);
        EXPECT_EQ(win.work._saved_ver, saved);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
        // The condition never holds, so this simply runs events for 200 ms. An upload started by
        // mistake gets the time to leave a file before the folder is checked.
        pump_until([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_TRUE(fs::is_empty(base));
        EXPECT_TRUE(temp_images().empty());
    }
}

TEST_F(PublishTest, DownloadLog_SavedOrFailing)
{
    MainWindow& win = ready();
    const std::string local = tmp.path() + "/copia.csv";
    dlg->save_answer = QString::fromStdString(local);
    // No log on the server yet.
    win.sftp_download_log();
    // A missing log is an error and not an empty download, and no local file may be created for
    // it.
    ASSERT_TRUE(finish(win, [&] { return !calls("critical").empty(); }));
    EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error SFTP"));
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Ha fallado la descarga del registro por SFTP."));
    EXPECT_FALSE(fs::exists(local));

    // The text uses commas, unlike the log the program writes, and must arrive unchanged: the
    // download copies the file and does not interpret it.
    write_text(base + "/" + publishing::LOG_NAME, "nom,fitxer\nsol,sol.jpg\n");
    srv.give(base);
    log->clear();
    // A bare name gets its ".csv"; the dialog opens in the folder of the last one.
    dlg->save_answer = QString::fromStdString(tmp.path() + "/copia");
    win.sftp_download_log();
    // The proposed folder comes from the destination chosen for the failed download above, so it
    // is remembered even when the transfer does not succeed.
    EXPECT_EQ(dlg->save_start,
              QDir(QString::fromStdString(tmp.path())).filePath(QString::fromStdString(publishing::LOG_NAME)));
    ASSERT_EQ(calls("save").size(), 1u);
    EXPECT_EQ(calls("save")[0].title, QStringLiteral("Guardar el registro de observaciones"));
    ASSERT_TRUE(
        finish(win, [&] { return win.frame.status_lbl->text().startsWith(QStringLiteral("Registro descargado")); }));
    EXPECT_TRUE(calls("critical").empty());
    EXPECT_EQ(win.frame.status_lbl->text(), QStringLiteral("Registro descargado: ") + QString::fromStdString(local));
    EXPECT_EQ(read_text(local), "nom,fitxer\nsol,sol.jpg\n");
    EXPECT_FALSE(win.frame.btn_stop->isEnabled());

    // A cancelled destination starts nothing.
    log->clear();
    // An empty answer stands for closing the dialog without choosing a file.
    dlg->save_answer.clear();
    win.sftp_download_log();
    EXPECT_FALSE(win._sftp_busy);
}

// The server's session processes stop once a transfer is under way: the
// window's short wait ends it with the error box, nothing reported done, and
// both buttons usable again.
TEST_F(PublishTest, ServerStoppedMidTransfer_ErrorBoxAndButtonsBack)
{
    MainWindow& win = ready();
    // Two seconds keep the test short, and the same number appears in the error text checked
    // below.
    win._sftp_reply_timeout = 2;
    // Noise as PNG does not compress: its upload is still under way when the
    // server stops.
    cv::Mat noise(1600, 1600, CV_32FC3);
    cv::randu(noise, 0.0f, 1.0f);
    win._set_stack(noise);
    // This stack is far larger than the one from ready(), so processing it gets a full minute.
    ASSERT_TRUE(pump_until([&] { return !win.proc._job_running; }, std::chrono::milliseconds(60000)));
    win.save.sftp_fmt_cb->setCurrentIndex(1);
    win.save.sftp_name_ed->setText(QStringLiteral("parado"));
    win.save.chk_sftp_log->setChecked(false);
    const std::string local = tmp.path() + "/copia.csv";
    // 15 << 20 bytes is 15 MiB, so the download is also still running when the server is stopped.
    // The content is no valid log, which does not matter because log updating is switched off
    // above.
    write_text(base + "/" + publishing::LOG_NAME, std::string(15 << 20, 'x'));
    srv.give(base);
    dlg->save_answer = QString::fromStdString(local);

    // The upload is written under a ".part" name, so such a file in the folder shows that the
    // server has begun receiving it.
    const auto part_in = [](const std::string& folder) {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".part")
                return true;
        return false;
    };
    // The local copy of the log is written to the file writer's temporary.
    const auto copy_under_way = [&] {
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (is_replace_temporary(e.path().filename().string(), "copia.csv"))
                return true;
        return false;
    };
    // One direction of transfer, with the sign by which the test recognises that it has really
    // begun.
    struct Case {
        const char* name;
        std::function<void()> start;
        std::function<bool()> under_way;  // the server has opened the file
        QString status;
    };
    const Case cases[] = {
        {"upload", [&] { win.sftp_publish(); }, [&] { return part_in(base); },
         QStringLiteral("Ha fallado la subida por SFTP.")},
        {"log download", [&] { win.sftp_download_log(); }, copy_under_way,
         QStringLiteral("Ha fallado la descarga del registro por SFTP.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        const int saved = win.work._saved_ver;
        c.start();
        ASSERT_TRUE(win._sftp_busy);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The loop yields without pumping events, so the window cannot handle the end of the
        // transfer here. The transfer advances on its own meanwhile, and frequent polling is
        // needed to catch the short-lived file.
        while (!c.under_way() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // Asked again because the loop may have ended by running out of time.
        ASSERT_TRUE(c.under_way());
        {
            // The sessions stay stopped for the whole block, so the wait inside can end only
            // through the window's own timeout of 2 seconds, well before the 30 seconds of
            // finish().
            PausedSessions paused(srv);
            ASSERT_TRUE(finish(win)) << "still busy with a stopped server";
        }
        ASSERT_EQ(calls("critical").size(), 1u);
        EXPECT_EQ(calls("critical")[0].title, QStringLiteral("Error SFTP"));
        EXPECT_TRUE(calls("critical")[0].text.startsWith(
            QStringLiteral("El servidor ha dejado de responder: ninguna respuesta en 2 s")))
            << calls("critical")[0].text.toStdString();
        EXPECT_EQ(win.frame.status_lbl->text(), c.status);
        EXPECT_TRUE(win.save.btn_sftp->isEnabled());
        EXPECT_TRUE(win.save.btn_log_dl->isEnabled());
        EXPECT_EQ(win.work._saved_ver, saved);
        EXPECT_TRUE(win.save.sftp_link->text().isEmpty());
        // A half-sent image must not appear under its final name, and neither may a half-received
        // log. The temporary of the local copy has to be gone as well.
        EXPECT_FALSE(fs::exists(base + "/parado.png"));
        EXPECT_FALSE(fs::exists(local));
        EXPECT_FALSE(copy_under_way());
        EXPECT_TRUE(temp_images().empty());
    }
}

TEST_F(PublishTest, PublishAnnotated_MarkedSavedOnlyWhenUnchanged)
{
    MainWindow& win = ready();
    win.save.sftp_what_cb->setCurrentIndex(1);
    win.save.chk_sftp_log->setChecked(false);
    for (const bool change : {false, true}) {
        win.save.sftp_name_ed->setText(change ? QStringLiteral("cambiada") : QStringLiteral("igual"));
        win.sftp_publish();
        ASSERT_TRUE(win._sftp_busy) << change;
        // Read while the upload runs, before its end can change the saved signature.
        const std::optional<std::string> saved_before = win.annotation.annot->_saved_sig;
        if (change)
            win.annotation.annot->btn_grid->setChecked(!win.annotation.annot->btn_grid->isChecked());
        ASSERT_TRUE(finish(win));
        ASSERT_TRUE(calls("critical").empty()) << calls("critical")[0].text.toStdString();
        if (change) {
            // The first round left signature A as saved. Here the upload carries A and the grid
            // switch then makes the state B, so A stays saved and the page remains dirty.
            EXPECT_NE(win.annotation.annot->_state_sig(), saved_before.value_or(""));
            EXPECT_EQ(win.annotation.annot->_saved_sig, saved_before);
            EXPECT_TRUE(win.annotation.annot->is_dirty());
        } else {
            EXPECT_EQ(win.annotation.annot->_saved_sig, win.annotation.annot->_state_sig());
            EXPECT_FALSE(win.annotation.annot->is_dirty());
        }
    }
    // Changing the annotation during the upload affects what counts as saved, not the upload
    // itself: both files arrive.
    EXPECT_TRUE(fs::exists(base + "/igual.jpg"));
    EXPECT_TRUE(fs::exists(base + "/cambiada.jpg"));
}

}  // namespace
