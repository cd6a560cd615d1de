#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace veltrano::platform {

InstanceLock::InstanceLock(const std::u16string& name) {
    // "Local\" is the session's namespace: runs of other users logged on to
    // the same machine do not see it. Not inherited by the product installer.
    const std::u16string mutexName = u"Local\\VeltranoInstaller." + name;
    const std::wstring wide(mutexName.begin(), mutexName.end());
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD error = GetLastError();
    if (!mutex) {
        // A mutex of that name exists but is not ours to open (an elevated
        // run's, for instance): another run holds it.
        if (error == ERROR_ACCESS_DENIED) state_ = State::HeldByAnotherRun;
        return;
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        state_ = State::HeldByAnotherRun;
        return;
    }
    // The mutex lives as long as a handle to it is open; a killed run's
    // handle is closed by the system, and the name is free again.
    state_ = State::Held;
    handle_ = reinterpret_cast<intptr_t>(mutex);
}

InstanceLock::~InstanceLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace veltrano::platform
