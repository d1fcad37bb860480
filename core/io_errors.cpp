/*
 * Turns system error numbers and exceptions into the Spanish cause that follows a writer's or
 * reader's own sentence. The functions taking a number hold the sentences; those taking an
 * exception look for a cause or a number inside it and fall back on its own text. The read
 * variants replace the sentences that would speak of writing and pass the remaining numbers on to
 * the general ones.
 */
#include "core/io_errors.h"

#include <cerrno>
#include <cstring>

namespace brennic {

std::string io_failure_text(int err)
{
    switch (err) {
    case ENOSPC:
        return "No queda espacio libre en el disco.";
    case EDQUOT:
        return "Se ha agotado la cuota de disco.";
    case EFBIG:
        return "El archivo supera el tamaño que admite el sistema de archivos.";
    case EROFS:
        return "La carpeta es de solo lectura.";
    case EACCES:
    case EPERM:
        return "No hay permiso para escribir en esa carpeta.";
    case ENOENT:
    case ENOTDIR:
        return "La carpeta ya no existe.";
    case EISDIR:
        return "Es una carpeta, no un archivo.";
    default:
        break;
    }
    // strerror follows the C library's message locale; the number keeps the
    // cause recognisable whatever the language.
    char buf[256];
    // This is the GNU strerror_r, which returns the text's address and may leave buf untouched, so
    // the result is read through text.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return "Detalle: " + std::string(text ? text : "error desconocido") + " (" + std::to_string(err) + ").";
}

std::string io_read_failure_text(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return "El archivo no existe.";
    case EACCES:
    case EPERM:
        return "No hay permiso para leer el archivo.";
    default:
        return io_failure_text(err);
    }
}

std::string io_failure_text(const std::error_code& ec)
{
    // Numbers from these categories can be read as errno values here; one from another category
    // could coincide with ENOSPC and name the wrong cause.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return io_failure_text(ec.value());
    return "Detalle: " + ec.message() + ".";
}

std::string io_failure_cause(const std::exception& e)
{
    // WriteRefused derives from std::system_error, so it must be tested first; otherwise the
    // number's sentence would replace its own cause.
    if (const auto* refused = dynamic_cast<const WriteRefused*>(&e))
        return refused->cause();
    if (const auto* io = dynamic_cast<const IoError*>(&e))
        return io->cause();
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e))
        return io_failure_text(sys->code());
    return e.what();
}

std::string io_read_failure_cause(const std::exception& e)
{
    if (const auto* refused = dynamic_cast<const WriteRefused*>(&e))
        return refused->cause();
    if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) {
        const std::error_code& ec = sys->code();
        if (ec.category() == std::system_category() || ec.category() == std::generic_category())
            return io_read_failure_text(ec.value());
        return io_failure_text(ec);
    }
    return e.what();
}

std::string io_failure_message(const std::string& what, int err)
{
    return what + ": " + io_failure_text(err);
}

}  // namespace brennic
