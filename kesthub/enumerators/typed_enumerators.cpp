/*
 * Builds the one shared copy of the listed template instantiations.
 */
#include "enumerators/typed_enumerators.h"

KESTHUB_ALL_TYPED_ENUMERATORS()
