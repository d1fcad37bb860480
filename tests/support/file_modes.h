#pragma once
// What tests of file permissions need: a POSIX ACL as the kernel stores it
// in system.posix_acl_*, and a process whose changes of mode are refused.
#include "child_text.h"

#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace brennic::testsupport {

// ACL entry tags and the id of the entries that carry none.
inline constexpr std::uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_MASK = 0x10,
                               ACL_OTHER = 0x20;
inline constexpr std::uint32_t ACL_NO_ID = 0xffffffffu;

// One entry: a 16-bit tag, 16-bit permissions and a 32-bit id, little-endian.
inline std::string acl_entry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id = ACL_NO_ID)
{
    std::string e(8, '\0');
    e[0] = static_cast<char>(tag), e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm), e[3] = static_cast<char>(perm >> 8);
    for (int i = 0; i < 4; ++i)
        e[4 + i] = static_cast<char>(id >> (8 * i));
    return e;
}

// The version word, then the entries (in the kernel's order: by tag, then id).
inline std::string acl_bytes(std::initializer_list<std::string> entries)
{
    std::string out("\x02\0\0\0", 4);
    for (const auto& e : entries)
        out += e;
    return out;
}

// Makes every change of a file's mode fail with `err` from here on, as a
// FAT disc mounted without "quiet" (EPERM) or through a user-space driver
// (ENOSYS) refuses it. Only for a child process: it cannot be undone.
inline bool refuse_mode_changes(int err)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    const unsigned ret = SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA);
    std::vector<sock_filter> prog = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (long nr : {long(SYS_chmod), long(SYS_fchmod), long(SYS_fchmodat),
#ifdef SYS_fchmodat2
                    long(SYS_fchmodat2),
#endif
         }) {
        prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
        prog.push_back(BPF_STMT(BPF_RET | BPF_K, ret));
    }
    prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Makes each new file in `folder` show without its owner's write bit (its
// owner and group may read it, no one else), by the folder's default ACL,
// as a FAT disc mounted with fmask=0222 shows them. False where the file
// system keeps no ACL.
inline bool new_files_lack_write_bit(const std::string& folder)
{
    const std::string def = acl_bytes({acl_entry(ACL_USER_OBJ, 4), acl_entry(ACL_GROUP_OBJ, 4), acl_entry(ACL_OTHER, 0)});
    return ::setxattr(folder.c_str(), "system.posix_acl_default", def.data(), def.size(), 0) == 0;
}

// The text `work` returns in a child run as a user without privileges (uid
// and gid 65533 when this is root) whose every change of mode is refused
// when `refuse_chmod`, as on a file system that keeps the mode given at
// creation.
inline std::string as_user(const std::function<std::string()>& work, bool refuse_chmod = true)
{
    return text_from_child([&] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0))
            return std::string("cannot change user");
        if (refuse_chmod && !refuse_mode_changes(EPERM))
            return std::string("no seccomp");
        return work();
    });
}

}  // namespace brennic::testsupport
