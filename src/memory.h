// What happens when memory runs out.
#pragma once

// From here on an allocation that cannot be satisfied writes a diagnostic
// to standard error and aborts the process.
void install_out_of_memory_handler();
