-- A particle node's handle names its node type ("Particles"): the same class.
return require("engine/sceneobjects/sgparticlesystem")
