// The peer of the whole-export benchmark: assimp's own import of a model file, with
// the vertices joined and the faces triangulated as an exporter would need them.
//
//   model_import_peer MODEL
//
// Prints the triangle and vertex counts it ended with; exit code 1 when the file
// cannot be read.
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: model_import_peer MODEL\n");
        return 1;
    }
    Assimp::Importer importer;
    const aiScene* model = importer.ReadFile(argv[1], aiProcess_JoinIdenticalVertices | aiProcess_Triangulate);
    if (!model) {
        std::fprintf(stderr, "model_import_peer: cannot read %s: %s\n", argv[1], importer.GetErrorString());
        return 1;
    }
    unsigned long triangles = 0;
    unsigned long vertices = 0;
    for (unsigned m = 0; m < model->mNumMeshes; ++m) {
        triangles += model->mMeshes[m]->mNumFaces;
        vertices += model->mMeshes[m]->mNumVertices;
    }
    std::printf("%lu triangles, %lu vertices in %u meshes\n", triangles, vertices, model->mNumMeshes);
    return 0;
}
