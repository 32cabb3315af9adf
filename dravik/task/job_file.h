// The job description file "vbox_job.xml": how to build and run the task's VM.
//
// Main thread, once at start-up.

#ifndef DRAVIK_TASK_JOB_FILE_H_
#define DRAVIK_TASK_JOB_FILE_H_

#include "dravik/task/task_options.h"
#include "dravik/vm/vm_job_options.h"

class XML_PARSER;

// Reads "vbox_job.xml" of the slot (a soft-link file is resolved): the VM's settings into
// `job`, the task's (checkpoint interval, job duration, the guest's file names,
// copy_to_shared) into `task`.
// Unknown tags, stray text and "port_forward" elements without a guest port are logged and
// skipped, at most 20 lines of each kind (the rest counted in one line when the reading ends).
// An unknown element counts once (its text and end tag are its own); its lines come when the
// reading ends, first those of tags that resemble a known one (a known tag followed by more, or
// at most two edits away, case aside), each naming that tag ("did you mean memory_size_mb?").
// A string value that is not accepted leaves its setting unchanged. Returns 0, -108 when the
// file cannot be opened, or -112 when the file is larger than 1 MiB, its root element is not
// "vbox_job", the input ends (or overflows the reader) before "</vbox_job>", or a number (an
// int, double or bool setting, or a value of "port_forward") is malformed or outside the
// values its setting may take (seconds 0 or more, ports 0 to 65535), or "memory_size_mb" is
// not empty and not a whole number of MB from 4 to 2097152 in decimal digits (VirtualBox's
// range; the text is kept as written), or a setting that names a
// file of the slot or of "shared" (fraction_done_filename, completion_trigger_file,
// copy_to_shared, trickle_trigger_file) holds anything but a plain file name: a '/', "." or
// "..", a control character. Such a setting left empty names no file ("" for the single ones;
// an empty copy_to_shared or trickle_trigger_file adds nothing). Every result but 0 is logged
// with its reason; a bad value with its tag and the value.
int parse_job_file(VM_JOB_OPTIONS& job, TASK_OPTIONS& task);

// Reads one "port_forward" element (its start tag just read) up to its end tag and appends
// its rules to `job.forwarded_ports`: `nports` rules of consecutive ports, each with host port 0
// when the element's is 0 (a free port is chosen for each when the VM is created). 0, or -112
// when the input ends first, the guest port is missing or 0, or a value is bad (nothing
// appended then).
int parse_port_forward(VM_JOB_OPTIONS& job, XML_PARSER& parser);

#endif  // DRAVIK_TASK_JOB_FILE_H_
