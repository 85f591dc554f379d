#pragma once

// System V IPC objects of "another program" that a test makes, to see whether a child it starts
// can reach them: a shared memory segment holding text, a message queue holding one message, a
// set of one semaphore of value 1. Removed when it goes. Header-only, so that any test binary
// can use it.

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrova::testing {

class SysvObjects {
  public:
    SysvObjects() {
        shm_ = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        msg_ = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        sem_ = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        if (!made()) return;
        void* at = ::shmat(shm_, nullptr, 0);
        if (at != reinterpret_cast<void*>(-1)) {
            std::memcpy(at, kText, sizeof kText);
            ::shmdt(at);
        }
        Message m{1, {}};
        std::memcpy(m.text, kText, sizeof kText);
        ::msgsnd(msg_, &m, sizeof kText, 0);
        ::semctl(sem_, 0, SETVAL, 1);
    }
    ~SysvObjects() {
        if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
        if (msg_ >= 0) ::msgctl(msg_, IPC_RMID, nullptr);
        if (sem_ >= 0) ::semctl(sem_, 0, IPC_RMID);
    }
    SysvObjects(const SysvObjects&) = delete;
    SysvObjects& operator=(const SysvObjects&) = delete;

    // Whether the kernel made all three (it may offer no System V IPC).
    bool made() const { return shm_ >= 0 && msg_ >= 0 && sem_ >= 0; }
    // The ids of the segment, the queue and the semaphore set.
    std::vector<std::string> ids() const {
        return {std::to_string(shm_), std::to_string(msg_), std::to_string(sem_)};
    }
    // What differs from how they were made; empty when nothing does.
    std::string changed() const {
        std::string out;
        void* at = ::shmat(shm_, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1) || std::memcmp(at, kText, sizeof kText) != 0)
            out += "the segment's text; ";
        if (at != reinterpret_cast<void*>(-1)) ::shmdt(at);
        msqid_ds q{};
        // msg_lrpid: the last process that took a message (none yet).
        if (::msgctl(msg_, IPC_STAT, &q) != 0 || q.msg_qnum != 1 || q.msg_lrpid != 0)
            out += "the queue's messages; ";
        if (::semctl(sem_, 0, GETVAL) != 1) out += "the semaphore's value; ";
        return out;
    }

  private:
    struct Message {
        long type;
        char text[64];
    };
    static constexpr char kText[] = "another program's shared state";
    int shm_ = -1, msg_ = -1, sem_ = -1;
};

}  // namespace kestrova::testing
