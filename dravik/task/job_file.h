// The job description file "vbox_job.xml": how to build and run the task's VM.
//
// Main thread, once at start-up.

#ifndef DRAVIK_TASK_JOB_FILE_H_
#define DRAVIK_TASK_JOB_FILE_H_

#include "dravik/vm/vm_job_options.h"

class XML_PARSER;

// Reads "vbox_job.xml" of the slot (a soft-link file is resolved) into the options `job`.
// Unknown tags, stray text and bad "port_forward" elements are logged and skipped; a value that
// is not accepted leaves its setting unchanged. Returns 0, -108 when the file cannot be opened
// (logged), or -112 when the root element is not "vbox_job" or the input ends (or overflows the
// reader) before "</vbox_job>".
int parse_job_file(VM_JOB_OPTIONS& job);

// Reads one "port_forward" element (its start tag just read) up to its end tag and appends
// its rules to `job.forwarded_ports`. 0, or -112 when the input ends first or a port is missing
// or 0 (nothing appended then).
int parse_port_forward(VM_JOB_OPTIONS& job, XML_PARSER& parser);

#endif  // DRAVIK_TASK_JOB_FILE_H_
