// The general optimiser: the damped landmark search with the kernels of
// translation, scaled rotation and affine.
#include "core/registration/DampedSearch.h"

#include "core/linalg/LandmarkTransform.h"
#include "core/registration/RegistrationEngine.h"

namespace alignopt {

// Each trial's source landmarks become the matrix from them to the target landmarks, which is
// scored by the family's kernel.
void RegistrationEngine::optimiseGeneral() {
    const auto errorWithDerivatives = [&](const LandmarkSet& landmarks, Matrix& hessian, std::span<double> gradient) {
        const Matrix m = transformationFromLandmarks(transformation, landmarks, targetLandmarks);
        // Any family but translation and scaled rotation is scored by the affine kernel.
        switch (transformation) {
        case TransformationType::Translation: return translationErrorGradientHessian(m, hessian, gradient);
        case TransformationType::ScaledRotation:
            return scaledRotationErrorGradientHessian(landmarks, m, hessian, gradient);
        default: return affineErrorGradientHessian(landmarks, m, hessian, gradient);
        }
    };
    const auto errorOnly = [&](const LandmarkSet& landmarks) {
        const Matrix m = transformationFromLandmarks(transformation, landmarks, targetLandmarks);
        switch (transformation) {
        case TransformationType::Translation: return translationError(m);
        case TransformationType::ScaledRotation: return scaledRotationError(landmarks, m);
        default: return affineError(landmarks, m);
        }
    };
    // n is the family's parameter count, so n/2 landmarks move. acceptPass runs after each new
    // best, so the accepted sum and pixel count belong to the landmarks left in sourceLandmarks.
    searchExhausted = dampedLandmarkSearch(sourceLandmarks, parameterCount(transformation), iterationFactor,
                                           levelScale, pixelPrecision, errorWithDerivatives, errorOnly,
                                           [this] { acceptPass(); });
}

} // namespace alignopt
