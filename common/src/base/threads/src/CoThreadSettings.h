// The thread settings, shared by the thread sources; read once. Internal to the threads
// area.
#pragma once

namespace Vantle::threadSettings {

bool debug();              // ZK_THREAD_DEBUG
bool stackSizeDisabled();  // ZK_DISABLE_STACK_SIZE_SETTING
int stackPages();          // ZK_PTHREAD_STACK_SIZE
int stopTimeoutMs();       // ZK_THREAD_STOP_TIMEOUT_MS
bool nameTooLongCheck();   // ZK_THREAD_NAME_TOO_LONG_CHECK or ZK_AUTOMATION

}  // namespace Vantle::threadSettings
