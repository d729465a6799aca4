// The JSON core in one include: the document model, the reader, the writer
// and the typed binding.
#pragma once

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
