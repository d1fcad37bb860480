#include "publishing/observation_log.h"
#include "publishing/sftp_client.h"

#include <gtest/gtest.h>

using namespace brennic::publishing;

TEST(WebSafeName, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"  __hola..  ", "hola"},
        {"Ñandú", "Nandu"},
        {"Sol Hα 12:30", "Sol_H_12_30"},
        {"a _ b", "a___b"},
        {"-x-", "-x-"},
        {"太陽", "solar"},
        {"___", "solar"},
        {"", "solar"},
        {"ﬁ²", "fi2"},  // compatibility forms decompose to ASCII
        {"Straße", "Strae"},
        {"sol/../../etc", "sol_.._.._etc"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(web_safe_name(in), out) << in;
}

TEST(RemoteFolder, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "."}, {"/", "/"}, {"///", "/"}, {"public_html/sol/", "public_html/sol"}, {"/var/www//", "/var/www"},
        {"a/b///", "a/b"},
    };
    for (const auto& [dir, rdir] : cases) {
        SftpConfig c;
        c.dir = dir;
        EXPECT_EQ(remote_folder(c), rdir) << dir;
    }
    EXPECT_EQ(remote_join(".", "foto.jpg"), "./foto.jpg");
    EXPECT_EQ(remote_join("/", "foto.jpg"), "/foto.jpg");
    EXPECT_EQ(remote_join("public_html/sol", "foto.jpg"), "public_html/sol/foto.jpg");
    const std::pair<std::string, std::string> logs[] = {
        {"a/b///", "a/b/registre_observacions.csv"},
        {"", "./registre_observacions.csv"},
        {"/", "/registre_observacions.csv"},
    };
    for (const auto& [dir, path] : logs) {
        SftpConfig c;
        c.dir = dir;
        EXPECT_EQ(log_path(c), path) << dir;
    }
}

TEST(PublicLink, Table)
{
    struct Case {
        std::string url, name, link;
    };
    const Case cases[] = {
        {"", "foto.jpg", ""},
        {"   ", "foto.jpg", ""},
        {"  https://web.org/sol///  ", "foto.jpg", "https://web.org/sol/foto.jpg"},
        {"https://web.org/sol", "mi foto.jpg", "https://web.org/sol/mi%20foto.jpg"},
        {"https://web.org", "a/b~c%.jpg", "https://web.org/a/b~c%25.jpg"},
        {"https://web.org", "sol_é.png", "https://web.org/sol_%C3%A9.png"},
        {"https://web.org", web_safe_name("Sol Hα 12:30") + ".jpg", "https://web.org/Sol_H_12_30.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_link(c.url, c.name), c.link) << c.url << " " << c.name;
}
