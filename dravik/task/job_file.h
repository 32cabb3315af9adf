// The job description file "vbox_job.xml": how to build and run the task's VM.
//
// Main thread, once at start-up.

#ifndef DRAVIK_TASK_JOB_FILE_H_
#define DRAVIK_TASK_JOB_FILE_H_

class VBOX_VM;
class XML_PARSER;

// Reads "vbox_job.xml" of the slot (a soft-link file is resolved) into the settings of `vm`.
// Unknown tags, stray text and bad "port_forward" elements are logged and skipped; a value that
// is not accepted leaves its setting unchanged. Returns 0, -108 when the file cannot be opened
// (logged), or -112 when the root element is not "vbox_job" or the input ends (or overflows the
// reader) before "</vbox_job>".
int parse_job_file(VBOX_VM& vm);

// Reads one "port_forward" element (its start tag just read) up to its end tag and appends
// its rules to `vm.forwarded_ports`. 0, or -112 when the input ends first or a port is missing
// or 0 (nothing appended then).
int parse_port_forward(VBOX_VM& vm, XML_PARSER& parser);

#endif  // DRAVIK_TASK_JOB_FILE_H_
