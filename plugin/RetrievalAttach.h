#pragma once
// The link-time seam of camera-card recording retrieval. Load calls it once
// the plug-in object and the manager exist, before Open creates any device.
// The shipped module links plugin/module/NoRetrieval.cpp, which attaches
// nothing (no gap-operation manager exists there); the test build of the
// module (tools/retrieval-module) links a definition that attaches a manager
// with a host service and a persistence object.

class Corvane3;

void AttachRetrieval(Corvane3& plugin);
