// Vertex stage of a blend whose layer is read straight from a track plane's texture (the blend
// programs built with LAYER_FROM_PLANE, BlendMode.glsl): positions through the fixed-function
// matrices, which hold the camera and the plane's own transform exactly as when the plane is
// drawn; passed on: the plane's texture coordinates (coordinate set 0) and the coverage (set 1:
// 1 on the plane's quad, 0 on the ring around it).
#version 120

void main() {
  gl_Position = ftransform();
  gl_TexCoord[1] = gl_MultiTexCoord0;
  gl_TexCoord[2] = gl_MultiTexCoord1;
}
