#pragma once
// The SSH layer's failure texts are English and technical; the user reads
// the cause in a Spanish sentence, and the layer's own text only where that
// sentence does not say all it does.
#include <string>

namespace brennic::publishing {

// Where the failure happened: the same text means different things there.
enum class SftpStage { Connect, Password, Key, Channel, Transfer };

enum class SftpCause {
    UnknownHost,
    Refused,
    Unreachable,
    TimedOut,
    PasswordRefused,
    KeyRefused,
    KeyExchange,
    ConnectionLost,
    ConnectFailed,
    ChannelFailed,
};

// The cause of a failure of the SSH layer from its text at `stage`.
SftpCause sftp_cause(SftpStage stage, const std::string& layer_text);
// The Spanish sentence that names the cause.
const char* sftp_cause_sentence(SftpCause cause);
// The sentence, then `context` and the layer's text after "Detalle: " (the
// sentence alone when both are empty). The layer's text is left out only
// where the sentence says all it does (a refused password, a reset
// connection); a socket failure of this system, a server's reason for
// closing or the algorithms of a failed key exchange stay. Only the layer's
// text is classified: a file name in the context must not look like a cause.
std::string sftp_failure_text(SftpStage stage, const std::string& layer_text, const std::string& context = {});

}  // namespace brennic::publishing
