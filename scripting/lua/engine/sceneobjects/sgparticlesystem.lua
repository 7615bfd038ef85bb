-- SgParticleSystem: the particle node (its node type reads "Particles").
-- Every particle setting is one message to `sgparticles`.
local SceneObject = require("engine/sceneobject")
local util = require("engine/_sceneutil")

local SgParticleSystem = SceneObject._defineType("SgParticleSystem", "sgparticles", {})

SgParticleSystem.Point = "point"
SgParticleSystem.Box = "box"
SgParticleSystem.Sphere = "sphere"
SgParticleSystem.Hemisphere = "hemisphere"
SgParticleSystem.Torus = "torus"
SgParticleSystem.Cone = "cone"
SgParticleSystem.Circle = "circle"
SgParticleSystem.Edge = "edge"
SgParticleSystem.EmissionShapes = { "point", "box", "sphere", "hemisphere", "torus", "cone", "circle", "edge" }
SgParticleSystem.TypeSurface = "surface"
SgParticleSystem.TypeVolume = "volume"
SgParticleSystem.TypeNormals = "normals"
SgParticleSystem.EmissionTypes = { "surface", "volume", "normals" }

local messages = {
  "destroy", "emitAllParticles", "generateNoise", "getAngularVelocity", "getAtlasSize", "getBBoxFlag",
  "getBlendingValue", "getBoundingBox", "getContinuousEmissionFlag", "getDuration", "getEmissionFlag", "getEmitter",
  "getEnableFinalColorFlag", "getFinalColor", "getFinalVelocity", "getFinalVelocityApproachValue", "getGravity",
  "getInitialVelocity", "getLocalCoordsFlag", "getNoiseFrequency", "getNoiseOctaves", "getNoiseStrength",
  "getNormalVelocity", "getOrbitalCenterPoint", "getOrbitalDecay", "getOrbitalPlane", "getOrbitalVelocity",
  "getParticleColor", "getParticleLife", "getParticleRandomColorFactor", "getParticleSize", "getParticlesCount",
  "getPause", "getPrewarm", "getPrewarmAmount", "getRandomVelocity", "getRespawn", "getRotationDirection",
  "getSpawnAmount", "getSpawnRate", "getSpread", "getSpriteCols", "getSpriteRollingWithLifeFlag", "getSpriteRows",
  "getSpriteSpeed", "getTarget", "getTargetDeletionThreshold", "getTargetForce", "getTextureBlendingFlag",
  "getTextureHue", "hideParticles", "killAllParticles", "restart", "runPrewarm", "setAngularVelocity",
  "setAtlasSize", "setBBoxFlag", "setBlendingValue", "setBoundingBox", "setContinuousEmissionFlag", "setDuration",
  "setEnableFinalColorFlag", "setFinalVelocity", "setFinalVelocityApproachValue", "setGravity",
  "setInitialVelocity", "setLocalCoordsFlag", "setNoiseFrequency", "setNoiseOctaves", "setNoiseStrength",
  "setNormalVelocity", "setOrbitalCenterPoint", "setOrbitalDecay", "setOrbitalPlane", "setOrbitalVelocity",
  "setParticleColor", "setParticleFinalColor", "setParticleLife", "setParticleLifeRandomness",
  "setParticleRandomColorFactor", "setParticleSize", "setParticleTexture", "setPause", "setPrewarm",
  "setPrewarmAmount", "setRandomVelocity", "setRespawn", "setSpawnAmount", "setSpawnRate", "setSpread",
  "setSpriteCols", "setSpriteRollingWithLifeFlag", "setSpriteRows", "setSpriteSpeed", "setTarget",
  "setTargetDeletionThreshold", "setTargetForce", "setTextureBlendingFlag", "setTextureHue", "showParticles",
}
SgParticleSystem.Messages = messages

-- {value} for one argument; every argument also goes as `args`.
for _, name in ipairs(messages) do
  SgParticleSystem[name] = function(self, ...)
    local args = table.pack(...)
    local wire = {}
    for i = 1, args.n do wire[i] = util.toWire(args[i]) end
    return self:_send(name, { value = wire[1], args = wire })
  end
end

local function inList(list, v)
  for _, x in ipairs(list) do
    if x == v then return true end
  end
  return false
end

function SgParticleSystem:setEmitter(shape, emissionType, config)
  util.check(inList(SgParticleSystem.EmissionShapes, shape), "Invalid emission shape: " .. tostring(shape))
  util.check(inList(SgParticleSystem.EmissionTypes, emissionType), "Invalid emission type: " .. tostring(emissionType))
  local c = {}
  if type(config) == "table" then
    for _, k in ipairs({ "size", "radius", "outerRadius", "height", "width", "depth", "life", "lifeRandomness" }) do
      c[k] = config[k]
    end
  end
  return self:_send("setEmitter", { shape = shape, type = emissionType, config = c })
end

function SgParticleSystem:emitNewParticles(count, continuous)
  if continuous == nil then continuous = true end
  return self:_send("emitNewParticles", { count = count or 1, continuous = continuous and true or false })
end

function SgParticleSystem:getLifeDelta() print("The method is deprecated!") end
function SgParticleSystem:getLifeDeltaRandom() print("The method is deprecated!") end

return SgParticleSystem
