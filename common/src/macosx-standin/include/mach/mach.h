// Stand-in of the Mach host and task statistics of macOS (see
// CoreFoundation/CoreFoundation.h for what the stand-in is): the host's virtual-memory
// page counts and page size, and the task's virtual-memory record. Each mach_host_self
// gives the caller a send right of its own to the host port, which mach_port_deallocate
// gives back (MacOSXStandIn.h counts them); the task's own port is no new right. A build
// on a Mac uses the system's header instead.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int kern_return_t;
typedef unsigned int mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t host_t;
typedef mach_port_t task_t;
typedef mach_port_t ipc_space_t;
typedef int integer_t;
typedef unsigned int natural_t;
typedef natural_t mach_msg_type_number_t;
typedef uintptr_t vm_size_t;
typedef uint64_t mach_vm_size_t;
typedef int host_flavor_t;
typedef natural_t task_flavor_t;
typedef integer_t* host_info64_t;
typedef integer_t* task_info_t;

enum { KERN_SUCCESS = 0, KERN_INVALID_ARGUMENT = 4, KERN_FAILURE = 5, KERN_INVALID_RIGHT = 17 };

// Only the counts the bodies read are named; the records keep the system's sizes.
#pragma pack(push, 4)
struct vm_statistics64 {
    natural_t free_count;
    natural_t inactive_count;
    natural_t external_page_count;
    natural_t reserved[35];
};
struct task_vm_info {
    mach_vm_size_t virtual_size;
    mach_vm_size_t phys_footprint;
    natural_t reserved[83];
};
#pragma pack(pop)
typedef struct vm_statistics64 vm_statistics64_data_t;
typedef struct task_vm_info task_vm_info_data_t;

enum { HOST_VM_INFO64 = 4 };
enum { TASK_VM_INFO = 22 };
#define HOST_VM_INFO64_COUNT \
    ((mach_msg_type_number_t)(sizeof(vm_statistics64_data_t) / sizeof(integer_t)))
#define TASK_VM_INFO_COUNT \
    ((mach_msg_type_number_t)(sizeof(task_vm_info_data_t) / sizeof(natural_t)))

host_t mach_host_self(void);
task_t mach_task_self(void);
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);
kern_return_t host_statistics64(host_t host, host_flavor_t flavor, host_info64_t info,
                                mach_msg_type_number_t* count);
kern_return_t host_page_size(host_t host, vm_size_t* size);
kern_return_t task_info(task_t task, task_flavor_t flavor, task_info_t info,
                        mach_msg_type_number_t* count);

}  // extern "C"
