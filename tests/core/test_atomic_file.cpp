#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/io_errors.h"

#include "../support/child_text.h"
#include "../support/disk_full.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace brennic;
namespace fs = std::filesystem;

namespace {

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "atomic_XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string read(const fs::path& p) const
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir;
};

}  // namespace

TEST_F(AtomicFile, DiskFull_KeepsTheEarlierFileAndNoTemporary)
{
    const fs::path p = dir / "regions.csv";
    testsupport::write_text(p, "earlier");
    const std::string big(64 * 1024, 'x');
    int code = 0;
    {
        testsupport::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        try {
            replace_file(p.string(), big.data(), big.size());
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
    }
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(read(p), "earlier");
    EXPECT_EQ(names(), std::set<std::string>{"regions.csv"});

    replace_file(p.string(), big.data(), big.size());  // with room again it works
    EXPECT_EQ(read(p), big);
    EXPECT_EQ(names(), std::set<std::string>{"regions.csv"});
}

TEST_F(AtomicFile, StaleTemporariesOfTheTarget_AreRemovedFreshAndOthersStay)
{
    const std::string stale = replace_temporary_name("a.png", 0x0123abcd),
                      helper = replace_temporary_name("a.png", 0x5) + ".Xy12Zz",
                      fresh = replace_temporary_name("a.png", 0x89abcdef),
                      other = replace_temporary_name("b.png", 0x0123abcd),
                      lookalike = ".a.png.brn-0123abcd-00000000.tmp", earlier_cut = ".a.png.0123abcd.tmp",
                      earlier_whole = ".a.png.89abcdef.tmp";
    for (const auto& n : {stale, helper, fresh, other, lookalike, earlier_whole})
        testsupport::write_text(dir / n, "left");
    testsupport::write_text(dir / earlier_cut, "");
    for (const auto& n : {stale, helper, other, lookalike, earlier_cut, earlier_whole})
        testsupport::make_stale(dir / n);

    replace_file((dir / "a.png").string(), "new", 3);
    EXPECT_EQ(names(), (std::set<std::string>{"a.png", fresh, other, lookalike, earlier_whole}));
}

TEST_F(AtomicFile, UserFilesWithLookalikeNames_Stay)
{
    // Names a user or another program may give a copy: only a name bound to
    // the target by its check digits, or content cut off midway, goes.
    const std::string png_whole = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    const struct {
        std::string name, content;
    } kept[] = {
        {"a.png.tmp.backup", "copy"},
        {"a.png.tmp", "copy"},
        {".a.png.0123abcd.tmp", png_whole},
        {".a.png.brn-0123abcd-0123abcd.tmp", "copy"},
        {".a.png.brn-0123abcd-0123abcd.tmp.backup", "copy"},
    };
    for (const auto& k : kept) {
        testsupport::write_text(dir / k.name, k.content);
        testsupport::make_stale(dir / k.name);
    }
    replace_file((dir / "a.png").string(), "new", 3);
    for (const auto& k : kept)
        EXPECT_EQ(read(dir / k.name), k.content) << k.name;
}

TEST_F(AtomicFile, LongName_GetsATemporaryThatFitsAndIsSweptLater)
{
    // 250 bytes fit a file system's 255; the temporary, with room for a
    // library's own temporary of it, fits as well.
    std::string name(240, 'n');
    name += "\xc3\xb1.qelvor";  // a two-byte character near the cut
    ASSERT_EQ(name.size(), 249u);
    const std::string temp = replace_temporary_name(name, 0xfeedbeef);
    EXPECT_LE(temp.size() + 7, 255u);
    EXPECT_TRUE(is_replace_temporary(temp, name));
    EXPECT_TRUE(is_replace_temporary(temp + ".Ab12Cd", name));
    EXPECT_FALSE(is_replace_temporary(temp, name.substr(1)));
    EXPECT_FALSE(is_replace_temporary(temp, "x" + name.substr(1)));

    testsupport::write_text(dir / temp, "left");
    testsupport::make_stale(dir / temp);
    replace_file((dir / name).string(), "new", 3);
    EXPECT_EQ(read(dir / name), "new");
    EXPECT_EQ(names(), std::set<std::string>{name});
}

TEST_F(AtomicFile, WriteProtectedFile_IsNotReplaced)
{
    // Root too: the owner's write bit was taken away on purpose.
    const fs::path p = dir / "regions.csv";
    testsupport::write_text(p, "earlier");
    fs::permissions(p, fs::perms::owner_read);
    std::string cause;
    try {
        replace_file(p.string(), "new", 3);
    } catch (const std::system_error& e) {
        cause = io_failure_cause(e);
    }
    EXPECT_EQ(cause, "El archivo está protegido contra escritura.");
    EXPECT_EQ(read(p), "earlier");
    EXPECT_EQ(names(), std::set<std::string>{"regions.csv"});
}

namespace {

std::string acl_entry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id)
{
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag), e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm), e[3] = static_cast<char>(perm >> 8);
    for (int i = 0; i < 4; ++i)
        e[4 + i] = static_cast<char>(id >> (8 * i));
    return e;
}

}  // namespace

TEST_F(AtomicFile, FileWithAnAcl_KeepsItAndItsAttributes)
{
    // Owner rw-, user 4242 rw-, owning group r--, mask rw-, others ---: the
    // mode shows the mask (rw-) as the group bits.
    const fs::path p = dir / "master.fits";
    testsupport::write_text(p, "earlier");
    const std::uint32_t undefined = 0xffffffffu;
    const std::string acl = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 6, undefined) + acl_entry(0x02, 6, 4242)
                            + acl_entry(0x04, 4, undefined) + acl_entry(0x10, 6, undefined)
                            + acl_entry(0x20, 0, undefined);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << "the test folder's file system keeps no ACL";
    ASSERT_EQ(::setxattr(p.c_str(), "user.observer", "ana", 3, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 0777, 0660u);

    replace_file(p.string(), "new", 3);
    EXPECT_EQ(read(p), "new");
    char value[256];
    const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), acl);
    const ssize_t u = ::getxattr(p.c_str(), "user.observer", value, sizeof value);
    EXPECT_EQ(std::string(value, u > 0 ? static_cast<std::size_t>(u) : 0), "ana");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

TEST_F(AtomicFile, AnotherUsersFile_IsRefusedNamingItsOwner)
{
    // Run as a user who owns neither the file nor the shared folder.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    const struct passwd* owner = ::getpwuid(65534);
    const std::string owner_name = owner ? owner->pw_name : "UID 65534";
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    const struct {
        std::string name;
        fs::perms mode;
        std::string cause;
    } cases[] = {
        {"theirs.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         "El archivo es de " + owner_name + " y no hay permiso para escribir en él."},
        {"open.csv", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
         "El archivo es de " + owner_name + " y la carpeta solo deja reemplazarlo a su dueño."},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        testsupport::write_text(p, "theirs");
        fs::permissions(p, c.mode);
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        const std::string got = testsupport::text_from_child([&] {
            if (::setgid(65533) != 0 || ::setuid(65533) != 0)
                return std::string("cannot change user");
            try {
                replace_file(p.string(), "mine", 4);
            } catch (const std::exception& e) {
                return io_failure_cause(e);
            }
            return std::string("not refused");
        });
        EXPECT_EQ(got, c.cause) << c.name;
        EXPECT_EQ(read(p), "theirs");
    }
    std::set<std::string> left = names();
    EXPECT_EQ(left, (std::set<std::string>{"open.csv", "theirs.csv"}));
}

TEST(IoFailureCause, SystemErrorsGiveTheSpanishCauseOnce)
{
    const struct {
        std::exception_ptr e;
        std::string expected;
    } cases[] = {
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "/x/a.png")),
         "No queda espacio libre en el disco."},
        {std::make_exception_ptr(
             fs::filesystem_error("copy", "/x/a", std::error_code(EROFS, std::generic_category()))),
         "La carpeta es de solo lectura."},
        {std::make_exception_ptr(IoError("No se ha podido guardar el timelapse", EDQUOT)),
         "Se ha agotado la cuota de disco."},
        {std::make_exception_ptr(UserError("No se ha podido codificar la imagen.")),
         "No se ha podido codificar la imagen."},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.e);
        } catch (const std::exception& e) {
            EXPECT_EQ(io_failure_cause(e), c.expected);
        }
    }
}

TEST_F(AtomicFile, TargetThatIsALink_IsWrittenThroughAndKeepsItsMode)
{
    // A file kept elsewhere and linked under the name saved to: the link
    // stays, the file it names gets the new bytes, its mode unchanged.
    const fs::path elsewhere = dir / "store", real = elsewhere / "regions.csv", link = dir / "regions.csv";
    fs::create_directory(elsewhere);
    testsupport::write_text(real, "earlier");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(real, link);

    replace_file(link.string(), "new", 3);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names(), (std::set<std::string>{"regions.csv", "store"}));

    // Another user's link is not followed: what it names stays as it was.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path planted = dir / "planted.csv";
    fs::create_symlink(real, planted);
    ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
    replace_file(planted.string(), "theirs", 6);
    EXPECT_EQ(read(real), "new");
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(read(planted), "theirs");
}

TEST_F(AtomicFile, WriterThatThrows_LeavesTheFileAndNoTemporary)
{
    const fs::path p = dir / "master.fits";
    testsupport::write_text(p, "earlier");
    std::string seen;
    EXPECT_THROW(replace_file_with(p.string(),
                                   [&](const std::string& temp) {
                                       seen = temp;
                                       testsupport::write_text(temp, "half");
                                       throw std::runtime_error("cut");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(fs::path(seen).parent_path(), dir);
    EXPECT_EQ(read(p), "earlier");
    EXPECT_EQ(names(), std::set<std::string>{"master.fits"});

    replace_file_with(p.string(), [](const std::string& temp) { testsupport::write_text(temp, "whole"); });
    EXPECT_EQ(read(p), "whole");
    EXPECT_EQ(names(), std::set<std::string>{"master.fits"});
}
