// The wrapper's version, printed in the start banner and by "--version".

#ifndef DRAVIK_TASK_VERSION_H_
#define DRAVIK_TASK_VERSION_H_

inline constexpr int DRAVIK_MAJOR_VERSION = 7;
inline constexpr int DRAVIK_MINOR_VERSION = 5;
inline constexpr int DRAVIK_RELEASE = 26108;

#endif  // DRAVIK_TASK_VERSION_H_
