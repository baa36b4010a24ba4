// The file-system methods of the helper: fs.stat, fs.readDir, fs.readFile,
// fs.writeFile, fs.mkdir, fs.rename, fs.remove, fs.createEntry, fs.realPath
// and fs.listRecursive.
//
// Thread safety: the registered bindings may run concurrently. Writes of one
// target file are serialised from their revision check to their final rename
// by a per-target lock, so of two writes that expect the same revision exactly
// one succeeds.
#pragma once

#include "farhand/server/method.h"

namespace farhand::server {

void RegisterFsMethods(MethodTable& table);

}  // namespace farhand::server
