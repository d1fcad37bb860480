/*
 * Checks the replacing of a file through a temporary in the same folder: after a failure the
 * earlier content is intact and no temporary is left, and after a success the new file has the
 * mode, group and ACL the old one allows. Most tests prepare a file in a private folder, call
 * replace_file or replace_file_with, then compare content, mode and the list of names. Others
 * cover the sweeping of old temporaries, the detection of cut-off images and the Spanish text
 * given for a failure. Tests of ownership run the save in a child process, since a process that
 * gives up root cannot take it back.
 */
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/io_errors.h"
#include "core/posix_file.h"

#include "../support/child_text.h"
#include "../support/disk_full.h"
#include "../support/file_modes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace brennic;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own and deletes it afterwards. The names in it are part
// of what is tested, so anything a test leaves there, such as a probe or a link, has to appear in
// the expected set.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen letters over the X's, so the string must be writable and is
        // used as the path only after the call.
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
        // Directory iteration also returns names that start with a dot, so a forgotten temporary
        // shows up here.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }

    fs::path dir;
};

// Replaces `p` with "new" through the writer's descriptor; the mode its
// temporary showed while it filled.
mode_t mode_while_filling(const fs::path& p)
{
    // Starts at a value no test expects: if the writer is not called or fstat fails, the
    // comparison fails instead of passing by chance. The mode is read before the first byte is
    // written, when a descriptor's file is already visible to others.
    mode_t seen = 07777;
    replace_file_with(p.string(), [&](const std::string&, int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            seen = st.st_mode & 07777;
        write_all(fd, "new", 3, p.string());
    });
    return seen;
}

}  // namespace

TEST_F(AtomicFile, DiskFull_KeepsTheEarlierFileAndNoTemporary)
{
    const fs::path p = dir / "regions.csv";
    testsupport::write_text(p, "earlier");
    // 64 KiB against a limit of 4096 bytes makes the write fail after the temporary exists, which
    // is the moment the clean-up matters. The "earlier" text is written before the limit applies.
    const std::string big(64 * 1024, 'x');
    // Stays 0 if nothing is thrown, which then fails the comparison with EFBIG.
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
    // Only stale, helper and earlier_cut are to go. helper is the target's temporary with a
    // library's own suffix added; fresh belongs to the target but may still be in use by another
    // save; other belongs to b.png. lookalike has the right form but check digits that do not
    // match.
    const std::string stale = replace_temporary_name("a.png", 0x0123abcd),
                      helper = replace_temporary_name("a.png", 0x5) + ".Xy12Zz",
                      fresh = replace_temporary_name("a.png", 0x89abcdef),
                      other = replace_temporary_name("b.png", 0x0123abcd),
                      lookalike = ".a.png.brn-0123abcd-00000000.tmp", earlier_cut = ".a.png.0123abcd.tmp",
                      earlier_whole = ".a.png.89abcdef.tmp";
    for (const auto& n : {stale, helper, fresh, other, lookalike, earlier_whole})
        testsupport::write_text(dir / n, "left");
    // An empty file counts as cut off, so under the earlier naming this one is swept.
    // earlier_whole has the same kind of name but holds "left", which does not look like a broken
    // write, and stays.
    testsupport::write_text(dir / earlier_cut, "");
    // fresh is left out on purpose: its recent time is all that separates it from stale.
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
        // Every file here is made old, so it is the name or the content that has to save it, not
        // its age.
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
    // 240 + 2 + 7 = 249 bytes. A dot in front and the tag, digits and ending behind would pass
    // 255, so the temporary can carry only part of this name.
    name += "\xc3\xb1.qelvor";  // a two-byte character near the cut
    ASSERT_EQ(name.size(), 249u);
    const std::string temp = replace_temporary_name(name, 0xfeedbeef);
    // The 7 is the length of a suffix such as ".Ab12Cd", which a library may add to the
    // temporary's name.
    EXPECT_LE(temp.size() + 7, 255u);
    EXPECT_TRUE(is_replace_temporary(temp, name));
    EXPECT_TRUE(is_replace_temporary(temp + ".Ab12Cd", name));
    // Without its first letter the name still begins with a long run of n, like the shortened part
    // in the temporary. The match therefore has to depend on digits computed from the whole name,
    // or one file's save could sweep another's temporary.
    EXPECT_FALSE(is_replace_temporary(temp, name.substr(1)));
    EXPECT_FALSE(is_replace_temporary(temp, "x" + name.substr(1)));

    testsupport::write_text(dir / temp, "left");
    testsupport::make_stale(dir / temp);
    replace_file((dir / name).string(), "new", 3);
    EXPECT_EQ(read(dir / name), "new");
    EXPECT_EQ(names(), std::set<std::string>{name});
}

// Renaming over a file needs permission on the folder, not on the file, so the system would let
// this replacement through. The writer has to look at the write bit itself, and do so for root as
// well.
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

using testsupport::acl_entry;

TEST_F(AtomicFile, FileWithAnAcl_KeepsItAndItsAttributes)
{
    // Owner rw-, user 4242 rw-, owning group r--, mask rw-, others ---: the
    // mode shows the mask (rw-) as the group bits.
    const fs::path p = dir / "master.fits";
    testsupport::write_text(p, "earlier");
    const std::uint32_t undefined = 0xffffffffu;
    // The attribute is a 4-byte version followed by 8-byte entries, here 4 + 5 * 8 = 44 bytes. The
    // kernel wants the entries in this order, and those that name no user or group carry the
    // undefined id.
    const std::string acl = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 6, undefined) + acl_entry(0x02, 6, 4242)
                            + acl_entry(0x04, 4, undefined) + acl_entry(0x10, 6, undefined)
                            + acl_entry(0x20, 0, undefined);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << "the test folder's file system keeps no ACL";
    ASSERT_EQ(::setxattr(p.c_str(), "user.observer", "ana", 3, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    // Confirms the setup: the group digit is 6 from the mask although the owning group's entry is
    // only 4. Copying the mode alone would thus give that group write access.
    ASSERT_EQ(before.st_mode & 0777, 0660u);

    replace_file(p.string(), "new", 3);
    EXPECT_EQ(read(p), "new");
    char value[256];
    const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", value, sizeof value);
    ASSERT_GT(n, 0);
    // Compared byte for byte, so a lost entry, a changed mask or another order fails.
    EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), acl);
    const ssize_t u = ::getxattr(p.c_str(), "user.observer", value, sizeof value);
    EXPECT_EQ(std::string(value, u > 0 ? static_cast<std::size_t>(u) : 0), "ana");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

TEST_F(AtomicFile, FileWhoseAclMaskNarrowsItsGroup_IsNoWiderWhileItFills)
{
    // The mask (the mode's group bits) limits the owning group: after
    // "chmod 600" its r-- counts for nothing, after "chmod g-w" its rw- for
    // r-- alone. The temporary must not give that group more.
    using namespace testsupport;
    // With a umask of 022 or 077 a temporary created too wide would be narrowed by the system and
    // the mistake would not show.
    const mode_t saved = ::umask(0);
    // In the first case 4 & 0 leaves the group nothing, so a temporary at 0640 would be too wide;
    // in the second 6 & 4 leaves reading only, so 0660 would be.
    const struct {
        std::uint16_t group, mask;
        mode_t mode;
    } cases[] = {{4, 0, 0600}, {6, 4, 0640}};
    for (const auto& c : cases) {
        const fs::path p = dir / "master.fits";
        testsupport::write_text(p, "earlier");
        const std::string acl = acl_bytes({acl_entry(ACL_USER_OBJ, 6), acl_entry(ACL_USER, 4, 4242),
                                           acl_entry(ACL_GROUP_OBJ, c.group), acl_entry(ACL_MASK, c.mask),
                                           acl_entry(ACL_OTHER, 0)});
        ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
            << "the test folder's file system keeps no ACL";
        const mode_t seen = mode_while_filling(p);
        EXPECT_EQ(seen & 0070, c.mode & 0070) << std::oct << c.mode;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        char value[256];
        const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", value, sizeof value);
        EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), acl);
        EXPECT_EQ(read(p), "new");
    }
    ::umask(saved);
}

TEST_F(AtomicFile, AnotherUsersFile_IsRefusedNamingItsOwner)
{
    // Run as a user who owns neither the file nor the shared folder.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    // getpwuid returns null where no account has this id, and the message then has to name the
    // number instead.
    const struct passwd* owner = ::getpwuid(65534);
    const std::string owner_name = owner ? owner->pw_name : "UID 65534";
    // Everyone may create files here, but with the sticky bit only the owner of a file or of the
    // folder, or root, may rename over it.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    // The first file denies writing by its own mode. The second lets everyone write, so only the
    // sticky folder stands in the way, and the message has to tell these two apart.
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
            // The group goes first: once setuid has given up root, setgid to another group would
            // be refused. The child returns its outcome as text, because a failed expectation
            // there would not reach this process.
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

// The causes are kept as exception pointers so that each keeps its real type until it is rethrown
// and caught as std::exception. System errors are told by their code, without the path or the
// context they carry; a UserError already holds a sentence for the user, which passes through
// unchanged.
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

    // Renaming a temporary over the link's own name would turn the link into a plain file and
    // leave the real one with its old bytes, so the link has to be resolved first.
    replace_file(link.string(), "new", 3);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names(), (std::set<std::string>{"regions.csv", "store"}));

    // Another user's link is not followed: what it names stays as it was.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link to another user needs root";
    // Here the opposite is wanted: following a link somebody else placed would let them choose
    // which file is overwritten. The link itself is replaced by a regular file.
    const fs::path planted = dir / "planted.csv";
    fs::create_symlink(real, planted);
    // lchown changes the link; chown would follow it and give away the real file.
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
                                   [&](const std::string& temp, int) {
                                       seen = temp;
                                       testsupport::write_text(temp, "half");
                                       throw std::runtime_error("cut");
                                   }),
                 std::runtime_error);
    // The temporary must be in the target's folder, because a rename cannot cross file systems.
    EXPECT_EQ(fs::path(seen).parent_path(), dir);
    EXPECT_EQ(read(p), "earlier");
    EXPECT_EQ(names(), std::set<std::string>{"master.fits"});

    // This writer ignores the descriptor and opens the temporary by its path, as a library that
    // takes only a file name would. Both ways must end in the finished file.
    replace_file_with(p.string(), [](const std::string& temp, int) { testsupport::write_text(temp, "whole"); });
    EXPECT_EQ(read(p), "whole");
    EXPECT_EQ(names(), std::set<std::string>{"master.fits"});
}

TEST_F(AtomicFile, Temporary_IsTheOwnersAloneWhileItFills)
{
    // The bytes of a file no one else may read never lie in a file others
    // may open; one its own group may read starts so, in that group; a new
    // file still gets the usual mode.
    const mode_t saved = ::umask(022);
    const fs::path secret = dir / "secret.csv", shared = dir / "shared.csv", fresh = dir / "fresh.csv";
    testsupport::write_text(secret, "earlier");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    testsupport::write_text(shared, "earlier");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // secret and shared must have their final mode from the start: setting it only after the write
    // would leave a moment when others could open the bytes. fresh has no old file to follow, so
    // it gets what the umask gives.
    const struct {
        fs::path path;
        mode_t while_written, after;
    } cases[] = {{secret, 0600, 0600}, {shared, 0640, 0640}, {fresh, 0644, 0644}};
    for (const auto& c : cases) {
        mode_t seen = 07777;
        replace_file_with(c.path.string(), [&](const std::string& temp, int) {
            struct stat st {};
            // lstat with the regular-file test makes sure the temporary is not itself a link;
            // otherwise seen keeps 07777 and the check fails.
            if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                seen = st.st_mode & 07777;
            testsupport::write_text(temp, "new");
        });
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(seen, c.while_written) << c.path;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.path;
        EXPECT_EQ(read(c.path), "new");
    }
    ::umask(saved);
    EXPECT_EQ(names(), (std::set<std::string>{"fresh.csv", "secret.csv", "shared.csv"}));
}

TEST_F(AtomicFile, FileWhoseGroupCannotBeKept_GivesTheSaversGroupNothingThroughItsAcl)
{
    // The saver may not give the new file the old one's group: that group's
    // r-- in the ACL must not pass to the saver's own group.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    const fs::path p = dir / "master.fits";
    testsupport::write_text(p, "earlier");
    const std::uint32_t undefined = 0xffffffffu;
    // The same list with only the owning group's entry varying, so the expected result differs
    // from the original in that one entry: user 4242 and the mask stay as they were.
    auto acl_with_group = [&](std::uint16_t group) {
        return std::string("\x02\0\0\0", 4) + acl_entry(0x01, 6, undefined) + acl_entry(0x02, 4, 4242)
               + acl_entry(0x04, group, undefined) + acl_entry(0x10, 4, undefined) + acl_entry(0x20, 0, undefined);
    };
    const std::string acl = acl_with_group(4);
    ASSERT_EQ(::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << "the test folder's file system keeps no ACL";
    // The saver will be user and group 65533, while the file's group is 65534. Someone outside
    // that group cannot give a file to it.
    ASSERT_EQ(::chown(p.c_str(), 65533, 65534), 0);
    const std::string got = testsupport::text_from_child([&] {
        // Root's extra groups are dropped as well, since membership of 65534 through one of them
        // would let the saver keep the group. Both group calls need root and so come before
        // setuid.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)
            return std::string("cannot change user");
        replace_file(p.string(), "new", 3);
        char value[256];
        const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", value, sizeof value);
        return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string("no ACL");
    });
    EXPECT_EQ(got, acl_with_group(0));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The new file lies in the saver's own group, which is why a kept r-- entry would have opened
    // it to the wrong people.
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(read(p), "new");
}

TEST_F(AtomicFile, FolderDefaultAcl_GivesTheReplacingFileToNoOne)
{
    // The old file has no ACL; the folder's default names user 4242.
    const fs::path p = dir / "regions.csv";
    testsupport::write_text(p, "earlier");
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const std::uint32_t undefined = 0xffffffffu;
    // A folder's default ACL is copied to files created in it, so a temporary made here starts
    // with an entry for user 4242 that the old file never had.
    const std::string def = std::string("\x02\0\0\0", 4) + acl_entry(0x01, 7, undefined) + acl_entry(0x02, 6, 4242)
                            + acl_entry(0x04, 5, undefined) + acl_entry(0x10, 7, undefined)
                            + acl_entry(0x20, 5, undefined);
    ASSERT_EQ(::setxattr(dir.c_str(), "system.posix_acl_default", def.data(), def.size(), 0), 0)
        << "the test folder's file system keeps no ACL";

    const mode_t seen = mode_while_filling(p);
    // With an ACL the group bits are the mask, so 0 in their place withholds everything from user
    // 4242 as well. A mode of 0640 here would already let that user read.
    EXPECT_EQ(seen, 0600u) << "user 4242 could read the temporary";
    EXPECT_EQ(read(p), "new");
    // A call with no buffer only asks for the size. ENODATA means that the file has no such
    // attribute, which tells a removed ACL from a failing call.
    EXPECT_LT(::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The old file's mode returns once the inherited ACL is gone, so its group can read again.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AtomicFile, FolderWhoseNewFilesLackTheWriteBit_TakesANewFile)
{
    // As a FAT stick mounted with fmask=0222 shows them: a new file lacks
    // its owner's write bit (here by the folder's default ACL), and no mode
    // can be changed. Only the descriptor that made the file may write it.
    using namespace testsupport;
    ASSERT_TRUE(new_files_lack_write_bit(dir)) << "the test folder's file system keeps no ACL";
    // As root the save runs as another user, who must own the folder to create a file in it.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65533, 65533), 0);
    }
    const fs::path p = dir / "sol.png", probe = dir / "probe";
    const std::string got = testsupport::as_user([&] {
        Fd made;
        // Creating a file gives a writable descriptor even if the resulting mode has no write bit;
        // opening it a second time is checked against that mode. This probe confirms that the
        // folder really behaves so, because otherwise a writer that reopens its temporary would
        // pass the test.
        made.fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const int again = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
        // Saved at once, since the unlink that follows may change errno.
        const int err = errno;
        ::unlink(probe.c_str());
        if (made.fd < 0 || again >= 0 || err != EACCES)
            return std::string("the folder lets files be opened again for writing");
        replace_file(p.string(), "new", 3);
        return std::string("saved");
    });
    EXPECT_EQ(got, "saved");
    EXPECT_EQ(read(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mode stays without a write bit, as the folder gives it; the save must not treat that as
    // a failure.
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    EXPECT_EQ(names(), std::set<std::string>{"sol.png"});
}

TEST_F(AtomicFile, FileSavedOverWhereChmodIsRefused_KeepsItsModeUnlessItsGroupCannotBeKept)
{
    // The temporary starts with the old file's group and others bits only
    // where it gets the old file's group; with another group it starts, and
    // here stays, the owner's alone.
    const bool root = ::geteuid() == 0;
    fs::permissions(dir, fs::perms::all);
    // Both files begin at 0644 and are saved by a member of 65533. same.csv can keep its group and
    // so its 0644; other.csv cannot pass on group 65534, and its temporary's 0600 remains because
    // no later chmod widens it.
    const struct {
        std::string name;
        gid_t group;  // of the old file, when this is root
        mode_t after;
        gid_t group_after;
    } cases[] = {{"same.csv", 65533, 0644, 65533}, {"other.csv", 65534, 0600, 65533}};
    for (const auto& c : cases) {
        // Without root a new file usually has the user's own group already, which makes it the
        // first case; the group numbers are then not checked.
        if (!root && c.group != 65533)
            continue;  // only root can give a file a group this user is not in
        const fs::path p = dir / c.name;
        testsupport::write_text(p, "earlier");
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                               | fs::perms::others_read);
        if (root) {
            ASSERT_EQ(::chown(p.c_str(), 65533, c.group), 0);
        }
        const std::string got = testsupport::as_user([&] {
            ::umask(022);
            replace_file(p.string(), "new", 3);
            return std::string("saved");
        });
        EXPECT_EQ(got, "saved") << c.name;
        EXPECT_EQ(read(p), "new") << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
        if (root) {
            EXPECT_EQ(st.st_gid, c.group_after) << c.name;
        }
    }
}

namespace {

// A TIFF in either byte order: its header, then at `first` a directory of
// one entry and the link `next` to another.
std::string tiff_bytes(bool little, std::uint32_t first, std::uint32_t next)
{
    // Byte i of the number goes to place i in little-endian order and to the mirrored place in
    // big-endian order: 256 in two bytes is 00 01 or 01 00.
    auto num = [little](std::uint32_t v, int bytes) {
        std::string s(static_cast<std::size_t>(bytes), '\0');
        for (int i = 0; i < bytes; ++i)
            s[static_cast<std::size_t>(little ? i : bytes - 1 - i)] = static_cast<char>(v >> (8 * i));
        return s;
    };
    // The directory is placed at byte 8 whatever `first` says, so a larger `first` makes a header
    // that points past the end. The whole is 8 + 2 + 12 + 4 = 26 bytes: header, entry count, one
    // entry, next link. The explicit 4 keeps the zero byte inside the literal.
    return std::string(little ? "II*\0" : "MM\0*", 4) + num(first, 4) + num(1, 2) + num(256, 2) + num(3, 2)
           + num(1, 4) + num(64, 4) + num(next, 4);
}

}  // namespace

TEST(CutOffWrite, ImagesShowIt_WholeOnesDoNot)
{
    const std::string sig("\x89PNG\r\n\x1a\n", 8), iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The checksum here
    // is only filler, so the PNG counts as whole by its chunk lengths and its end chunk, not by
    // its sums.
    const std::string idat = std::string("\0\0\0\x04IDAT", 8) + "abcd" + "crc!";
    const std::string tiff = tiff_bytes(true, 8, 0);
    // The cuts fall at chosen places. Ten bytes of the PNG chunk are its 8-byte head and 2 of 4
    // data bytes; 16 bytes of the TIFF are the header, the count and 6 of the entry's 12 bytes.
    // Bytes after the PNG's end do not make it cut off.
    const struct {
        const char* what;
        std::string bytes;
        bool cut;
    } cases[] = {
        {"PNG", sig + idat + iend, false},
        {"PNG with bytes after its end", sig + idat + iend + "trailing", false},
        {"PNG cut in a chunk", sig + idat.substr(0, 10), true},
        {"PNG cut before its end", sig + idat, true},
        {"TIFF", tiff, false},
        {"TIFF big-endian", tiff_bytes(false, 8, 0), false},
        {"TIFF, its directory past the end", tiff_bytes(true, 4096, 0), true},
        {"TIFF, its entries past the end", tiff.substr(0, 16), true},
        {"TIFF, its next directory past the end", tiff_bytes(false, 8, 4096), true},
        {"TIFF cut in its header", tiff.substr(0, 5), true},
    };
    // The process id keeps test runs at the same time from sharing the file, as this test has no
    // folder of its own.
    const fs::path file = fs::temp_directory_path() / ("cut_off_" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        testsupport::write_text(file, c.bytes);
        EXPECT_EQ(shows_cut_off_write(file), c.cut) << c.what;
    }
    fs::remove(file);
}

TEST_F(AtomicFile, CutOffTiffsOfEarlierVersions_AreSweptWholeOnesStay)
{
    // 1 << 20 puts the directory at byte 1048576 of a 26-byte file, as if the write had stopped
    // before reaching it.
    const std::string whole = tiff_bytes(true, 8, 0), cut = tiff_bytes(true, 1 << 20, 0);
    // All four are made old, so what decides is the name together with the content: of the two
    // hidden names for dark.tif, only the one whose directory is missing goes.
    const struct {
        std::string name, content;
        bool stays;
    } cases[] = {
        {"dark.tif.tmp", cut, true},  // the master's saving sweeps this name, not the writer
        {".dark.tif.0123abcd.tmp", cut, false},
        {".dark.tif.89abcdef.tmp", whole, true},
        {"flat.tif.tmp", cut, true},  // another target's
    };
    for (const auto& c : cases) {
        testsupport::write_text(dir / c.name, c.content);
        testsupport::make_stale(dir / c.name);
    }
    replace_file((dir / "dark.tif").string(), "new", 3);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
    EXPECT_EQ(read(dir / "dark.tif"), "new");
}

TEST_F(AtomicFile, NameTmpBesideAFile_IsAnotherProgramsAndStays)
{
    // No version of this writer wrote "NAME.tmp": empty or cut off, it stays.
    const std::string png_cut = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8);
    // The PNG stops right after the head of a chunk that announces 13 bytes, and the other file is
    // empty. Under the hidden earlier name such content would be swept; here the name alone must
    // keep it.
    const struct {
        const char* target;
        const char* leftover;
        std::string content;
    } cases[] = {{"sun.png", "sun.png.tmp", png_cut}, {"regions.csv", "regions.csv.tmp", ""}};
    for (const auto& c : cases) {
        testsupport::write_text(dir / c.leftover, c.content);
        testsupport::make_stale(dir / c.leftover);
        replace_file((dir / c.target).string(), "new", 3);
        EXPECT_TRUE(fs::exists(dir / c.leftover)) << c.leftover;
        EXPECT_EQ(read(dir / c.target), "new");
    }
}

namespace {

// Sets or clears a file's attribute flag as root may; false where the file
// system refuses it.
bool set_file_flag(const fs::path& p, int flag, bool on)
{
    // Opened for reading only, because an immutable or append-only file refuses an ordinary open
    // for writing, and these two ioctls do not need one.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    // The present flags are read first so that only the one asked for changes; setting replaces
    // the whole set. If a step fails, `ok` stops the later ones from running.
    bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace

TEST_F(AtomicFile, TargetsNoPermissionExplains_NameTheirTrueCause)
{
    // A folder in the file's place, and a file immutable or append-only in
    // a folder the user may write in.
    fs::create_directory(dir / "folder.csv");
    std::string cause;
    try {
        replace_file((dir / "folder.csv").string(), "new", 3);
    } catch (const std::system_error& e) {
        cause = io_failure_cause(e);
    }
    EXPECT_EQ(cause, "Es una carpeta, no un archivo.");
    EXPECT_EQ(names(), std::set<std::string>{"folder.csv"});

    const fs::path p = dir / "regions.csv";
    testsupport::write_text(p, "earlier");
    // For both flags the system answers a rename with the same "not permitted" error that a sticky
    // folder gives, so the text must come from looking at the flags.
    for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        if (!set_file_flag(p, flag, true))
            GTEST_SKIP() << "the file system (or this user) refuses immutable and append-only files";
        // Emptied each round, so the text from the folder or from the first flag cannot satisfy
        // the check if nothing is thrown.
        cause.clear();
        try {
            replace_file(p.string(), "new", 3);
        } catch (const std::system_error& e) {
            cause = io_failure_cause(e);
        }
        // Cleared before the checks: while the flag is set the file cannot be deleted, and
        // TearDown would fail to remove the folder.
        ASSERT_TRUE(set_file_flag(p, flag, false));
        EXPECT_EQ(cause, "El archivo está protegido contra cambios (inmutable o solo para añadir).") << flag;
        EXPECT_EQ(read(p), "earlier");
        EXPECT_EQ(names(), (std::set<std::string>{"folder.csv", "regions.csv"}));
    }
}

TEST_F(AtomicFile, LinkIntoAnotherUsersFolder_SaysWhoseFolderItLeadsTo)
{
    // The user's own link, in a folder of the user's, to a file anyone may
    // write in a folder of another user's that takes no new file.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    const struct passwd* owner = ::getpwuid(65534);
    const std::string owner_name = owner ? owner->pw_name : "UID 65534";
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    const fs::path theirs = dir / "theirs", mine = dir / "mine", real = theirs / "regions.csv",
                   link = mine / "regions.csv";
    fs::create_directory(theirs);
    fs::create_directory(mine);
    testsupport::write_text(real, "theirs");
    // Everyone may write to the file itself, so neither its mode nor the link explains the
    // refusal; what is missing is the right to create a temporary in the folder it lies in.
    fs::permissions(real, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    fs::create_symlink(real, link);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(mine.c_str(), 65533, 65533), 0);
    // The link is given to the saving user so that it counts as their own and is followed; another
    // user's link would be replaced where it stands.
    ASSERT_EQ(::lchown(link.c_str(), 65533, 65533), 0);
    const std::string got = testsupport::text_from_child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)
            return std::string("cannot change user");
        try {
            replace_file(link.string(), "mine", 4);
        } catch (const std::exception& e) {
            return io_failure_cause(e);
        }
        return std::string("not refused");
    });
    // The message speaks of the folder the link leads to, since the one the user named is their
    // own and writable.
    EXPECT_EQ(got, "El enlace lleva a una carpeta de " + owner_name + " en la que no hay permiso para escribir.");
    EXPECT_EQ(read(real), "theirs");
    EXPECT_TRUE(fs::is_symlink(link));
}
