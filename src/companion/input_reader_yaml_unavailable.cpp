#include "input_reader_yaml.h"

namespace quorvane {

bool unwrap_kubernetes_secret_yaml(const unsigned char* /*data*/, std::size_t /*length*/, WipedBytes& /*pem*/)
{
    return false;
}

}  // namespace quorvane
