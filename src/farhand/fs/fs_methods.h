// The file-system methods of the helper: fs.stat, fs.readDir, fs.readFile,
// fs.writeFile, fs.mkdir, fs.rename, fs.remove, fs.createEntry, fs.realPath
// and fs.listRecursive. fs.stat, fs.realPath and small fs.readDir listings are
// answered on the reading thread; the rest runs on the worker pool.
//
// Thread safety: the registered bindings may run concurrently. Writes of one
// target file are serialised from their revision check to their final rename
// by a per-target lock, so of two writes that expect the same revision exactly
// one succeeds.
#pragma once

#include "farhand/server/method.h"

namespace farhand::server {

// executor takes large directory listings off the reading thread.
void RegisterFsMethods(MethodTable& table, Executor* executor);

}  // namespace farhand::server
