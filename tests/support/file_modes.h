#pragma once
// Makes file modes stop this thread even when it runs as root: the capabilities that let root read and
// write past a file's mode leave the thread's effective set while the object lives (they stay
// permitted, so they come back). What the thread runs in between meets "Permission denied" as any user
// would; other threads keep their capabilities.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class ModesBindThisThread {
public:
    ModesBindThisThread()
    {
        m_ok = ::syscall(SYS_capget, &m_header, m_saved) == 0;
        if (!m_ok)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_ok = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~ModesBindThisThread()
    {
        if (m_ok)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    ModesBindThisThread(const ModesBindThisThread&) = delete;
    ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

    bool active() const { return m_ok; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};
