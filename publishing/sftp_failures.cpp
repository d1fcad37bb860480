#include "publishing/sftp_failures.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace brennic::publishing {

namespace {

bool contains(const std::string& text, const char* part)
{
    return part && *part && text.find(part) != std::string::npos;
}

// The layer writes socket failures with strerror, which follows the
// locale; the English text is matched too for a C locale.
bool says_errno(const std::string& text, int code, const char* english)
{
    return contains(text, english) || contains(text, std::strerror(code));
}

struct ErrnoCause {
    int code;
    const char* english;
    SftpCause cause;
};

constexpr std::array<ErrnoCause, 6> ERRNO_CAUSES{{
    {ECONNREFUSED, "Connection refused", SftpCause::Refused},
    {EHOSTUNREACH, "No route to host", SftpCause::Unreachable},
    {ENETUNREACH, "Network is unreachable", SftpCause::Unreachable},
    {ETIMEDOUT, "Connection timed out", SftpCause::TimedOut},
    {ECONNRESET, "Connection reset by peer", SftpCause::ConnectionLost},
    {EPIPE, "Broken pipe", SftpCause::ConnectionLost},
}};

SftpCause stage_default(SftpStage stage)
{
    switch (stage) {
    case SftpStage::Connect:
        return SftpCause::ConnectFailed;
    case SftpStage::Password:
        return SftpCause::PasswordRefused;
    case SftpStage::Key:
        return SftpCause::KeyRefused;
    case SftpStage::Channel:
        return SftpCause::ChannelFailed;
    case SftpStage::Transfer:
        break;
    }
    // Past the login, what is not a file status is a broken connection.
    return SftpCause::ConnectionLost;
}

// A cause that the layer's text names; `said` where the sentence then says
// all the text does, so the text adds nothing for the user.
struct Named {
    SftpCause cause;
    bool said;
};

// The cause that the words of the layer's text match, if any.
std::optional<Named> matched_cause(SftpStage stage, const std::string& text)
{
    if (contains(text, "Failed to resolve hostname"))
        return Named{SftpCause::UnknownHost, true};
    if (contains(text, "Timeout connecting") || contains(text, "timeout") || contains(text, "Timeout"))
        return Named{SftpCause::TimedOut, true};
    // The text lists the algorithms each side offered: what to change.
    if (contains(text, "kex error") || contains(text, "no match for method"))
        return Named{SftpCause::KeyExchange, false};
    for (const ErrnoCause& e : ERRNO_CAUSES)
        if (says_errno(text, e.code, e.english))
            return Named{e.cause, true};
    if (contains(text, "SSH_MSG_DISCONNECT"))
        return Named{SftpCause::ConnectionLost, false};
    if (contains(text, "disconnected"))
        return Named{SftpCause::ConnectionLost, true};
    // Any other socket failure (refused by this system, out of descriptors…)
    // has its cause only in the layer's text; before the login it is no
    // connection lost but one never made.
    if (contains(text, "Socket error"))
        return Named{stage == SftpStage::Connect ? SftpCause::ConnectFailed : SftpCause::ConnectionLost, false};
    if ((stage == SftpStage::Password || stage == SftpStage::Key) && contains(text, "Access denied"))
        return Named{stage_default(stage), true};
    return std::nullopt;
}

// The cause that the layer's text names, if it names one.
std::optional<Named> named_cause(SftpStage stage, const std::string& text)
{
    std::optional<Named> named = matched_cause(stage, text);
    // The server's own reason for closing is named by no sentence, even where
    // its words also read as a time-out or a reset.
    if (named && contains(text, "SSH_MSG_DISCONNECT"))
        named->said = false;
    return named;
}

// The context without the ": " that led to the layer's text.
std::string without_lead_in(std::string context)
{
    while (!context.empty() && (context.back() == ' ' || context.back() == ':'))
        context.pop_back();
    return context;
}

}  // namespace

SftpCause sftp_cause(SftpStage stage, const std::string& text)
{
    const std::optional<Named> named = named_cause(stage, text);
    return named ? named->cause : stage_default(stage);
}

const char* sftp_cause_sentence(SftpCause cause)
{
    switch (cause) {
    case SftpCause::UnknownHost:
        return "No se encuentra el servidor: el nombre no existe o no se puede resolver; revisa el nombre del servidor.";
    case SftpCause::Refused:
        return "El servidor rechaza la conexión: no hay un servicio SSH en marcha en ese puerto.";
    case SftpCause::Unreachable:
        return "No se llega al servidor: revisa la conexión de red y la dirección del servidor.";
    case SftpCause::TimedOut:
        return "El servidor no ha respondido a tiempo.";
    case SftpCause::PasswordRefused:
        return "El servidor ha rechazado el usuario o la contraseña.";
    case SftpCause::KeyRefused:
        return "El servidor ha rechazado el usuario o la clave privada.";
    case SftpCause::KeyExchange:
        return "No se ha podido acordar una conexión cifrada con el servidor.";
    case SftpCause::ConnectionLost:
        return "Se ha perdido la conexión con el servidor.";
    case SftpCause::ConnectFailed:
        return "No se puede conectar con el servidor.";
    case SftpCause::ChannelFailed:
        break;
    }
    return "El servidor no ha abierto el canal SFTP.";
}

std::string sftp_failure_text(SftpStage stage, const std::string& layer_text, const std::string& context)
{
    const std::optional<Named> named = named_cause(stage, layer_text);
    const std::string sentence = sftp_cause_sentence(named ? named->cause : stage_default(stage));
    // The layer's English text only where the sentence does not say it all.
    const std::string detail = (named && named->said) ? without_lead_in(context) : context + layer_text;
    return detail.empty() ? sentence : sentence + " Detalle: " + detail;
}

}  // namespace brennic::publishing
