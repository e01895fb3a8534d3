#pragma once
// RecordUploader: where a finished record file goes. The file manager hands every finished
// record to it; the upload module's uploader implements it (archive, object put, report).
//
// Threading: called on the kit's main thread; an implementation returns once it has taken
// what it needs of the file (it may compress it before returning) and does the rest on its
// own threads. It may call back into the file manager.
#include <filesystem>
#include <string>

namespace zq {

class RecordUploader {
public:
    virtual ~RecordUploader() = default;
    // filePath: the record file (documents/NAME.bin); keyName: the record name NAME.
    virtual void uploadObjectAsyncWithFilePath(const std::filesystem::path& filePath, const std::string& keyName) = 0;
};

}  // namespace zq
