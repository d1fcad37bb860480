/*
 * Checks how a failure in the SSH layer becomes a Spanish sentence for the user. sftp_cause sorts
 * a stage and the layer's raw text into a cause, sftp_cause_sentence gives the sentence for a
 * cause, and sftp_failure_text goes from stage and text to the finished message, with a detail
 * where the sentence alone says too little. Tables of fixed texts cover these three functions. The
 * remaining tests provoke real failures through sftp_fingerprint: a refused port, a name that does
 * not resolve, and a server without a common key exchange method.
 */
#include "publishing/sftp_client.h"
#include "publishing/sftp_failures.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace brennic;
using namespace brennic::publishing;
using brennic::testing::free_port;
using brennic::testing::SshServer;

namespace {

// One row for sftp_cause: the stage and the layer's text go in, and the cause is expected out.
struct Case {
    SftpStage stage;
    // May be empty, and then the stage alone decides: Key gives KeyRefused, Transfer gives
    // ConnectionLost.
    std::string text;
    SftpCause cause;
};

// Returns the text of the SftpError, or an empty string when the call succeeds, so an unexpected
// success fails the comparisons below. Other exceptions pass through and gtest reports them as
// failures.
std::string failure_of_fingerprint(const std::string& host, int port)
{
    try {
        sftp_fingerprint(host, port, 5);
    } catch (const SftpError& e) {
        return e.what();
    }
    return {};
}

}  // namespace

TEST(SftpFailures, LayerTexts_Causes)
{
    // A recognised text outranks the stage: "Socket error: disconnected" while sending a password
    // is a lost connection, not a refused password. The strerror row takes this system's own
    // wording for the errno, so the match does not rest on a copied phrase alone.
    const Case cases[] = {
        {SftpStage::Connect, "Failed to resolve hostname sol.invalid (Name or service not known)", SftpCause::UnknownHost},
        {SftpStage::Connect, "Failed to resolve hostname sol (Temporary failure in name resolution)", SftpCause::UnknownHost},
        {SftpStage::Connect, "Connection refused", SftpCause::Refused},
        {SftpStage::Connect, std::strerror(ECONNREFUSED), SftpCause::Refused},
        {SftpStage::Connect, "No route to host", SftpCause::Unreachable},
        {SftpStage::Connect, "Network is unreachable", SftpCause::Unreachable},
        {SftpStage::Connect, "Timeout connecting to 10.255.255.1", SftpCause::TimedOut},
        {SftpStage::Connect, "Connection timed out", SftpCause::TimedOut},
        {SftpStage::Connect, "kex error : no match for method server host key algo: server [ssh-dss], client [ssh-ed25519]",
         SftpCause::KeyExchange},
        {SftpStage::Connect, "Socket error: disconnected", SftpCause::ConnectionLost},
        {SftpStage::Connect, "Received SSH_MSG_DISCONNECT 2:Too many authentication failures", SftpCause::ConnectionLost},
        {SftpStage::Connect, "", SftpCause::ConnectFailed},
        {SftpStage::Password, "Access denied for 'password'. Authentication that can continue: publickey,password",
         SftpCause::PasswordRefused},
        {SftpStage::Key, "Access denied for 'publickey'. Authentication that can continue: publickey", SftpCause::KeyRefused},
        {SftpStage::Key, "", SftpCause::KeyRefused},
        {SftpStage::Password, "Socket error: disconnected", SftpCause::ConnectionLost},
        {SftpStage::Channel, "", SftpCause::ChannelFailed},
        {SftpStage::Transfer, "Connection reset by peer", SftpCause::ConnectionLost},
        {SftpStage::Transfer, "", SftpCause::ConnectionLost},
    };
    // A failing row prints its layer text to identify it. For the rows with an empty text that
    // message is blank, and only the two causes help to find the row.
    for (const Case& c : cases)
        EXPECT_EQ(sftp_cause(c.stage, c.text), c.cause) << c.text;
}

TEST(SftpFailures, EveryCause_OwnSpanishSentence)
{
    // The sentences are compared whole, and the table in the next test repeats them, so a change
    // of wording has to be made in both places. A new cause needs its own row here.
    const std::pair<SftpCause, std::string> sentences[] = {
        {SftpCause::UnknownHost,
         "No se encuentra el servidor: el nombre no existe o no se puede resolver; revisa el nombre del servidor."},
        {SftpCause::Refused, "El servidor rechaza la conexión: no hay un servicio SSH en marcha en ese puerto."},
        {SftpCause::Unreachable, "No se llega al servidor: revisa la conexión de red y la dirección del servidor."},
        {SftpCause::TimedOut, "El servidor no ha respondido a tiempo."},
        {SftpCause::PasswordRefused, "El servidor ha rechazado el usuario o la contraseña."},
        {SftpCause::KeyRefused, "El servidor ha rechazado el usuario o la clave privada."},
        {SftpCause::KeyExchange, "No se ha podido acordar una conexión cifrada con el servidor."},
        {SftpCause::ConnectionLost, "Se ha perdido la conexión con el servidor."},
        {SftpCause::ConnectFailed, "No se puede conectar con el servidor."},
        {SftpCause::ChannelFailed, "El servidor no ha abierto el canal SFTP."},
    };
    for (const auto& [cause, sentence] : sentences)
        EXPECT_EQ(sftp_cause_sentence(cause), sentence);
}

// When the sentence already says everything, it stands alone. Otherwise "Detalle:" follows with
// the context, the layer's text or both. For example, "Connection reset by peer" with a context
// about reading «a.png» keeps only the context, because the sentence already reports the lost
// connection; the unrecognised "SFTP server: bad message" with the same context keeps both.
TEST(SftpFailures, LayerText_OnlyWhereTheSentenceCannotNameTheCause)
{
    struct TextCase {
        SftpStage stage;
        std::string layer;
        // Spanish text that goes before the layer's. If the layer's text is dropped, the ": " at
        // its end goes too, while a closing full stop stays.
        std::string context;
        std::string text;
    } const cases[] = {
        {SftpStage::Connect, "Connection refused", "",
         "El servidor rechaza la conexión: no hay un servicio SSH en marcha en ese puerto."},
        {SftpStage::Connect, "Failed to resolve hostname sol.invalid (Name or service not known)", "",
         "No se encuentra el servidor: el nombre no existe o no se puede resolver; revisa el nombre del servidor."},
        {SftpStage::Connect, "Timeout connecting to 10.255.255.1", "", "El servidor no ha respondido a tiempo."},
        // The algorithms each side offered tell what to change.
        {SftpStage::Connect,
         "kex error : no match for method kex algos: server [diffie-hellman-group1-sha1], client [curve25519-sha256]",
         "", "No se ha podido acordar una conexión cifrada con el servidor. Detalle: kex error : no match for method kex "
             "algos: server [diffie-hellman-group1-sha1], client [curve25519-sha256]"},
        // Only the layer's text says that this system refused the socket.
        {SftpStage::Connect, "Socket error: Permission denied", "",
         "No se puede conectar con el servidor. Detalle: Socket error: Permission denied"},
        {SftpStage::Transfer, "Socket error: Permission denied", "",
         "Se ha perdido la conexión con el servidor. Detalle: Socket error: Permission denied"},
        {SftpStage::Connect, "Socket error: disconnected", "", "Se ha perdido la conexión con el servidor."},
        {SftpStage::Transfer, "Connection reset by peer", "SFTP: no se puede leer «a.png»: ",
         "Se ha perdido la conexión con el servidor. Detalle: SFTP: no se puede leer «a.png»"},
        {SftpStage::Password, "Access denied for 'password'. Authentication that can continue: publickey,password", "",
         "El servidor ha rechazado el usuario o la contraseña."},
        {SftpStage::Key, "Access denied for 'publickey'. Authentication that can continue: publickey", "",
         "El servidor ha rechazado el usuario o la clave privada."},
        // The Spanish context stays; a file name in it is not read as a cause.
        {SftpStage::Transfer, "Socket error: disconnected", "SFTP: no se puede escribir «timeout.png»: ",
         "Se ha perdido la conexión con el servidor. Detalle: SFTP: no se puede escribir «timeout.png»"},
        {SftpStage::Connect, "Connection refused", "El servidor no ha presentado su clave. ",
         "El servidor rechaza la conexión: no hay un servicio SSH en marcha en ese puerto. Detalle: El servidor no "
         "ha presentado su clave."},
        // The server's own reason for closing is named by no sentence.
        {SftpStage::Password, "Received SSH_MSG_DISCONNECT: 2:Too many authentication failures", "",
         "Se ha perdido la conexión con el servidor. Detalle: Received SSH_MSG_DISCONNECT: 2:Too many "
         "authentication failures"},
        // A reason that also reads as a time-out or an errno phrase still stays.
        {SftpStage::Transfer, "Received SSH_MSG_DISCONNECT: 11:Idle timeout exceeded", "",
         "El servidor no ha respondido a tiempo. Detalle: Received SSH_MSG_DISCONNECT: 11:Idle timeout exceeded"},
        {SftpStage::Transfer, "Received SSH_MSG_DISCONNECT: 11:Connection reset by peer (session limit)", "",
         "Se ha perdido la conexión con el servidor. Detalle: Received SSH_MSG_DISCONNECT: 11:Connection reset by "
         "peer (session limit)"},
        // Unrecognised: the sentence is the stage's guess, the layer's text tells the rest.
        {SftpStage::Connect, "Some unexpected failure", "",
         "No se puede conectar con el servidor. Detalle: Some unexpected failure"},
        {SftpStage::Channel, "Channel request subsystem failed", "",
         "El servidor no ha abierto el canal SFTP. Detalle: Channel request subsystem failed"},
        {SftpStage::Transfer, "SFTP server: bad message", "SFTP: no se puede leer «a.png»: ",
         "Se ha perdido la conexión con el servidor. Detalle: SFTP: no se puede leer «a.png»: SFTP server: bad message"},
        {SftpStage::Connect, "", "", "No se puede conectar con el servidor."},
    };
    // The complete message is compared, so a leftover colon, a double space or a repeated detail
    // fails the row.
    for (const TextCase& c : cases)
        EXPECT_EQ(sftp_failure_text(c.stage, c.layer, c.context), c.text) << c.layer;
}

TEST(SftpFailures, RealFailures_NamedInSpanish)
{
    // Relies on nothing listening on the returned port. A program that took it before the
    // connection attempt would change the result.
    EXPECT_EQ(failure_of_fingerprint("127.0.0.1", free_port()),
              "El servidor rechaza la conexión: no hay un servicio SSH en marcha en ese puerto.");
    // The .invalid domain is reserved and never resolves, so this fails at name lookup. Without a
    // network the resolver may report a temporary failure instead, which the first table maps to
    // the same cause.
    const std::string unknown = failure_of_fingerprint("sol.invalid", 22);
    // rfind with position 0 tests whether the text starts with this phrase, so the rest of the
    // sentence may change freely.
    EXPECT_EQ(unknown.rfind("No se encuentra el servidor", 0), 0u) << unknown;
}

// Starts a server of its own, because a server limited to one old key exchange method could not
// serve the tests that log in to the shared one.
TEST(SftpFailures, KeyExchangeRefused_ServersAlgorithmsShown)
{
    // An old method that the SSH layer does not offer.
    SshServer srv(true, false, false, "KexAlgorithms diffie-hellman-group1-sha1\n");
    REQUIRE_SERVER(srv);
    // The exchange fails before any login, so host and port are enough and no user or key is
    // needed.
    const std::string text = failure_of_fingerprint("127.0.0.1", srv.port());
    EXPECT_EQ(text.rfind("No se ha podido acordar una conexión cifrada con el servidor. Detalle: ", 0), 0u) << text;
    // The closing bracket is left out of the search, since the server's list may go on after this
    // name.
    EXPECT_NE(text.find("server [diffie-hellman-group1-sha1"), std::string::npos) << text;
}
