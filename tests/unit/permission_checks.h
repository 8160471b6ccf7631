#pragma once
// A file the program may not open or a folder it may not read: root passes every such
// check, and the tests run as root on CI. While a PermissionChecksApply lives, the
// calling thread (only it) holds none of the capabilities that pass them, so a mode of
// 0300 or 0444 means for it what it means for a user. Without root it changes nothing.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace vesko {

class PermissionChecksApply {
public:
    PermissionChecksApply() {
        ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
        if (!ok_) return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        }
        ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~PermissionChecksApply() {
        if (ok_) ::syscall(SYS_capset, &header_, saved_);
    }
    PermissionChecksApply(const PermissionChecksApply&) = delete;
    PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

}  // namespace vesko
