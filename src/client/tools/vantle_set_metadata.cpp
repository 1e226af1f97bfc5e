// Sets one metadata stream of a node from a file:
// vantle_set_metadata -n <node ID> -f <file> [-s <stream>] [-h <host>]
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CoException.h"
#include "CoFilePath.h"
#include "CoSignalHandler.h"
#include "StringUtil.h"
#include "Vantle/Vantle.h"
#include "VantleToolFrame.h"

// The file's text, up to its first NUL byte. False with the reason when it cannot be read:
// a read that fails part-way is no metadata to send, even when some bytes came.
static bool readMetadataFile(const std::string& path, std::string& text, std::string& error) {
    try {
        const uint64_t size = Vantle::CoFilePath(path.c_str()).size();
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
        const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"),
                                                         &std::fclose);
        if (file == nullptr) {
            error = Vantle::StringUtil::errnoText(errno);
            return false;
        }
        std::fread(buffer.data(), 1, buffer.size() - 1, file.get());
        if (std::ferror(file.get()) != 0) {
            error = Vantle::StringUtil::errnoText(errno);
            return false;
        }
        text = buffer.data();
        return true;
    } catch (const Vantle::CoException& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

int main(int argc, char** argv) {
    Vantle::CoSignalHandler::ignore_SIGPIPE();

    std::string host = "127.0.0.1";
    std::string nodeId;
    std::string stream = VantleMetaData::STREAM_BLOB();
    std::string path;
    VantleTool::CommandLine line(
        argc, argv,
        {"  [-h <host name or IP address> (default = 127.0.0.1)]", "  -n <node ID>",
         "  -s <metadata stream name>", "  -f <metadata filename>"});
    if (!line.read("h:n:s:f:", {{'h', &host}, {'n', &nodeId}, {'s', &stream}, {'f', &path}}) ||
        !line.require(nodeId, "Node Id not specified.\n") ||
        !line.require(path, "Metadata file not specified.\n"))
        return 1;

    VantleTool::Session session;
    if (!session.start(host))
        return 1;
    std::string metadata;
    std::string error;
    if (!readMetadataFile(path, metadata, error))
        return VantleTool::fail("Unable to read meta data file: '%s': %s\n", path.c_str(),
                                error.c_str());
    VantleNodeHandle node = session.node(nodeId);
    if (!node.setMetaData(stream.c_str(), metadata.c_str()))
        return VantleTool::fail("Unable to set meta data: %s\n", node.lastError());
    return 0;
}
