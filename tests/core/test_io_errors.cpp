/*
 * Fixes the Spanish text shown for a failed write, reached from a bare errno value, a
 * std::error_code or an IoError. Known causes give a fixed sentence; others fall back to a detail
 * line with the number.
 */
#include "core/io_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

using namespace brennic;

TEST(IoErrors, EachKnownCause_HasItsOwnSpanishSentence)
{
    const struct {
        int err;
        const char* expected;
    } cases[] = {
        {ENOSPC, "No queda espacio libre en el disco."},
        {EDQUOT, "Se ha agotado la cuota de disco."},
        {EFBIG, "El archivo supera el tamaño que admite el sistema de archivos."},
        {EROFS, "La carpeta es de solo lectura."},
        {EACCES, "No hay permiso para escribir en esa carpeta."},
        {EPERM, "No hay permiso para escribir en esa carpeta."},
        {ENOENT, "La carpeta ya no existe."},
        {ENOTDIR, "La carpeta ya no existe."},
        {EISDIR, "Es una carpeta, no un archivo."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(io_failure_text(c.err), c.expected) << c.err;
}

TEST(IoErrors, OtherCauses_GiveTheDetailOnce)
{
    const std::string text = io_failure_text(EIO);
    // Searching backwards from position 0 can match only at the start, so 0 means the text has
    // this prefix.
    EXPECT_EQ(text.rfind("Detalle: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Detalle:", 1), std::string::npos) << text;
    std::string number = std::to_string(EIO);
    // Builds the number in brackets, "(5)" where EIO is 5.
    number.insert(0, 1, '(').push_back(')');
    EXPECT_NE(text.find(number), std::string::npos) << text;
}

TEST(IoErrors, FilesystemErrorCodes_MapLikeErrno)
{
    std::error_code ec;
    // create_directory makes only the last level, so the missing parent yields the error, through
    // ec and without a throw.
    std::filesystem::create_directory("/nonexistent-brennic/a/b", ec);
    ASSERT_TRUE(ec);
    EXPECT_EQ(io_failure_text(ec), "La carpeta ya no existe.");
    const IoError e("No se ha podido guardar la sesión", ENOSPC);
    EXPECT_EQ(e.code(), ENOSPC);
    EXPECT_STREQ(e.what(), "No se ha podido guardar la sesión: No queda espacio libre en el disco.");
}
