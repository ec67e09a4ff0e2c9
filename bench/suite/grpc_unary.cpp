// grpc_unary.cpp: gRPC unary calls over a Unix-domain socket, the suite's reference for a request framework.
//
// The server and the client share this process, as the library and its
// in-process peer do, and every client thread shares one channel, as every
// thread shares the library's one connection.  Prints "key<TAB>value"
// lines: for each thread count, calls per second and CPU time per call.
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"
#include "unary.grpc.pb.h"

namespace {

class FieldsService final : public pelobench::Fields::Service {
    grpc::Status GetIntField(grpc::ServerContext*, const pelobench::FieldRequest* request,
                             pelobench::IntAnswer* answer) override {
        answer->set_status(0);
        answer->set_value(request->object().size() == 5 ? 7 : -1);
        return grpc::Status::OK;
    }
};

std::vector<int> threadCounts(const char* list) {
    std::vector<int> counts;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) counts.push_back(std::atoi(item.c_str()));
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    int durationMs = 200;
    const char* threads = "1,16";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--ms") == 0) durationMs = std::atoi(argv[i + 1]);
        if (strcmp(argv[i], "--threads") == 0) threads = argv[i + 1];
    }
    char directory[] = "/tmp/pelo-bench-grpc-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        bench::failure("mkdtemp(): %s", strerror(errno));
        return 1;
    }
    std::string path = std::string(directory) + "/fields";
    FieldsService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        bench::failure("the gRPC server did not start on %s", path.c_str());
        return 1;
    }
    auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
    int rc = 0;
    for (int count : threadCounts(threads)) {
        std::vector<std::unique_ptr<pelobench::Fields::Stub>> stubs;
        for (int i = 0; i < count; ++i) stubs.push_back(pelobench::Fields::NewStub(channel));
        bench::Throughput t;
        bool ok = bench::threadedRate(
            count, durationMs,
            [&](int i) {
                pelobench::FieldRequest request;
                request.set_object("order");
                request.set_field("quantity");
                pelobench::IntAnswer answer;
                grpc::ClientContext context;
                grpc::Status status = stubs[static_cast<size_t>(i)]->GetIntField(&context, request, &answer);
                if (status.ok() && answer.value() == 7) return true;
                bench::failure("gRPC call failed: %s", status.error_message().c_str());
                return false;
            },
            &t);
        if (!ok) {
            rc = 1;
            break;
        }
        bench::report(std::to_string(count) + ".rate", t.perSecond);
        bench::report(std::to_string(count) + ".cpu", t.cpuNsPerRequest);
    }
    server->Shutdown();
    unlink(path.c_str());
    rmdir(directory);
    return rc;
}
