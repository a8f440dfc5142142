// The shipped module attaches no gap-operation manager: camera-card recording
// retrieval stays inactive, and no camera ever sees a storage request.

#include "plugin/RetrievalAttach.h"

void AttachRetrieval(Corvane3&) {}
