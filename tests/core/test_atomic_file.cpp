#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/io_errors.h"

#include "../support/disk_full.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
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
    const std::string stale = ".a.png.0123abcd.tmp", fresh = ".a.png.89abcdef.tmp", other = ".b.png.0123abcd.tmp",
                      lookalike = ".a.png.notahexx.tmp";
    for (const auto& n : {stale, fresh, other, lookalike})
        testsupport::write_text(dir / n, "left");
    for (const auto& n : {stale, other, lookalike})
        testsupport::make_stale(dir / n);

    replace_file((dir / "a.png").string(), "new", 3);
    EXPECT_EQ(names(), (std::set<std::string>{"a.png", fresh, other, lookalike}));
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
