#include "passphrase_input.h"
