// The thread settings, shared by the thread sources; read once. Internal to the threads
// area.
#pragma once

namespace Vantle::threadSettings {

bool debug();             // ZK_THREAD_DEBUG
int stopTimeoutMs();      // ZK_THREAD_STOP_TIMEOUT_MS
bool nameTooLongCheck();  // ZK_THREAD_NAME_TOO_LONG_CHECK or ZK_AUTOMATION

}  // namespace Vantle::threadSettings
