// Facts about the host.
#pragma once

// Processors this process may run on (at least 1).
unsigned int kel_os_ncpus();
